#pragma once

#include <expected>
#include <string>
#include <utility>

namespace orvel {

// An error carries the exact text the program shows or logs for it.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace orvel
