#pragma once

// Owners for the GLib and GObject handles the toolkit layer keeps or passes on, so that every
// path out of a function, early returns included, gives back what it was given.

#include <glib-object.h>

#include <memory>
#include <utility>

namespace orvel {

// One strong reference to a GObject. Move-only; the reference is dropped in the destructor.
template <typename T>
class GObjectRef {
 public:
  GObjectRef() = default;

  // Takes over a reference the caller owns, as a constructor function returns it ("transfer
  // full"). A floating reference is sunk first, so the owner holds a real one.
  static GObjectRef adopt(T* object) {
    if (object != nullptr && g_object_is_floating(object)) g_object_ref_sink(object);
    return GObjectRef(object);
  }

  // Adds a reference of its own to an object someone else owns ("transfer none").
  static GObjectRef ref(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GObjectRef(object);
  }

  GObjectRef(GObjectRef&& other) noexcept : object_(other.release()) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Hands the reference to the caller, who must drop it.
  [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }

  void reset(T* object = nullptr) {
    if (T* old = std::exchange(object_, object)) g_object_unref(old);
  }

 private:
  explicit GObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// Frees a C value with the function its library gives for it.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* value) const {
    Free(value);
  }
};

using GCharPtr = std::unique_ptr<char, FreeWith<g_free>>;
using GErrorPtr = std::unique_ptr<GError, FreeWith<g_error_free>>;
using GVariantPtr = std::unique_ptr<GVariant, FreeWith<g_variant_unref>>;
using GVariantIterPtr = std::unique_ptr<GVariantIter, FreeWith<g_variant_iter_free>>;
using GBytesPtr = std::unique_ptr<GBytes, FreeWith<g_bytes_unref>>;
using GMainContextPtr = std::unique_ptr<GMainContext, FreeWith<g_main_context_unref>>;
using GDirPtr = std::unique_ptr<GDir, FreeWith<g_dir_close>>;

// Receives a GError from a GLib call's out parameter and frees it when it goes.
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() { g_clear_error(&error_); }

  GError** out() { return &error_; }
  const GError* get() const { return error_; }

 private:
  GError* error_ = nullptr;
};

}  // namespace orvel
