#include "support/deferred_library.h"

#include <dlfcn.h>

namespace orvel {

Result<DeferredLibrary> DeferredLibrary::open(const char* soname) {
  // RTLD_LOCAL keeps its symbols from answering anybody else's lookups; RTLD_NOW reports a
  // library that cannot be bound here, not at some later call.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(std::string("could not load ") + soname + ": " +
                (why != nullptr ? why : "unknown error"));
  }
  return DeferredLibrary(handle, soname);
}

Result<void*> DeferredLibrary::symbol(const char* name) const {
  ::dlerror();  // clear an earlier message, so that a failure here reports its own
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    return fail(soname_ + " has no function " + name);
  }
  return address;
}

Result<void> FunctionBinder::result() const {
  if (error_) {
    return std::unexpected(*error_);
  }
  return {};
}

}  // namespace orvel
