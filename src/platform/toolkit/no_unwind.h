#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace orvel {

// Runs Orvel's own code from a toolkit callback. An exception must never unwind into the
// toolkit's C code, which would end the program; the event handlers never fail, so an error
// there is dropped like any other error of theirs, and `fallback` is the answer.
template <class Work, class R = std::invoke_result_t<Work&>>
R run_without_unwinding(Work&& work, R fallback) noexcept {
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    return fallback;
  }
}

template <class Work>
void run_without_unwinding(Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
  } catch (...) {
  }
}

// A hook that never throws to its caller, answering `fallback` instead.
template <class R, class... Args>
std::function<R(Args...)> without_unwinding(std::function<R(Args...)> hook, R fallback) {
  if (!hook) {
    return hook;
  }
  return [hook = std::move(hook), fallback](Args... args) noexcept -> R {
    return run_without_unwinding([&] { return hook(args...); }, fallback);
  };
}

template <class... Args>
std::function<void(Args...)> without_unwinding(std::function<void(Args...)> hook) {
  if (!hook) {
    return hook;
  }
  return [hook = std::move(hook)](Args... args) noexcept {
    run_without_unwinding([&] { hook(args...); });
  };
}

}  // namespace orvel
