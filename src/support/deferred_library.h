#pragma once

#include <optional>
#include <string>
#include <utility>

#include "support/error.h"

namespace orvel {

// A system library that the program opens when some work first needs it, instead of naming it
// as a dependency of the program library. The update work (HTTP, archives, signatures) is the
// only user of libcurl, libarchive and libsodium; loading them with the program would cost a
// first launch their mapping and relocation before the page's first request, for work that
// starts much later or never.
class DeferredLibrary {
 public:
  // Opens the library by its shared-object name ("libcurl.so.4"), searched for as the dynamic
  // loader searches for a dependency. It stays loaded for the life of the process: libraries
  // such as libcurl keep global state and must not be unloaded.
  static Result<DeferredLibrary> open(const char* soname);

  // Binds one function of the library to a pointer of the type its header declares.
  template <class Function>
  Result<void> bind(const char* name, Function*& out) const {
    auto address = symbol(name);
    if (!address) {
      return std::unexpected(address.error());
    }
    out = reinterpret_cast<Function*>(*address);
    return {};
  }

  const std::string& soname() const { return soname_; }

 private:
  DeferredLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  Result<void*> symbol(const char* name) const;

  void* handle_;
  std::string soname_;
};

// Binds a table of functions one after another and keeps the first failure, so that a table's
// loader reads as the list of what it needs.
class FunctionBinder {
 public:
  explicit FunctionBinder(const DeferredLibrary& library) : library_(library) {}

  template <class Function>
  FunctionBinder& operator()(const char* name, Function*& out) {
    if (!error_) {
      if (auto bound = library_.bind(name, out); !bound) {
        error_ = bound.error();
      }
    }
    return *this;
  }

  // The table is complete, or the first function that could not be bound.
  Result<void> result() const;

 private:
  const DeferredLibrary& library_;
  std::optional<Error> error_;
};

// Opens a library and fills a table of its functions; `bind_all(binder, table)` names each one.
template <class Table, class BindAll>
Result<Table> load_functions(const char* soname, BindAll bind_all) {
  auto library = DeferredLibrary::open(soname);
  if (!library) {
    return std::unexpected(library.error());
  }
  Table table;
  FunctionBinder binder(*library);
  bind_all(binder, table);
  if (auto bound = binder.result(); !bound) {
    return std::unexpected(bound.error());
  }
  return table;
}

}  // namespace orvel
