#pragma once

// Owners for what the program registers with GDBus: name watches, owned names, exported
// objects, signal subscriptions and message filters. Each is move-only and ends its
// registration when it goes. The data a registration hands to its callbacks is the
// registration's own, freed by GDBus once no callback can run any more (which may be after the
// registration has ended, on another turn of the main context), so no callback ever sees data
// that is gone.

#include <gio/gio.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/gtk/gobject_ref.h"
#include "support/error.h"

namespace orvel {

// The user data of one registration: a `Data` that GDBus frees with `release`.
template <class Data>
class Carried {
 public:
  // The callbacks' view of their user data.
  static Data& of(gpointer user_data) { return static_cast<Carried*>(user_data)->data_; }

 private:
  template <class>
  friend class CarriedHandOver;
  explicit Carried(Data data) : data_(std::move(data)) {}
  static void release(gpointer user_data) {
    auto* carried = static_cast<Carried*>(user_data);
    if (carried->released_ != nullptr) *carried->released_ = true;
    delete carried;
  }

  Data data_;
  // Set while a registration that may fail is being made (see CarriedHandOver).
  bool* released_ = nullptr;
};

// Hands a Carried<Data> to one GDBus call. When the call refuses (id 0), the data is freed
// here unless GDBus has freed it already: GLib 2.74 leaves it to the caller, later releases
// may not.
template <class Data>
class CarriedHandOver {
 public:
  explicit CarriedHandOver(Data data) : carried_(new Carried<Data>(std::move(data))) {
    carried_->released_ = &released_;
  }
  CarriedHandOver(const CarriedHandOver&) = delete;
  CarriedHandOver& operator=(const CarriedHandOver&) = delete;
  ~CarriedHandOver() {
    if (released_) return;
    if (accepted_) {
      carried_->released_ = nullptr;
    } else {
      delete carried_;
    }
  }

  gpointer data() const { return carried_; }
  static constexpr GDestroyNotify release = &Carried<Data>::release;
  // The call's id: nonzero when GDBus has taken the data.
  guint took(guint id) {
    accepted_ = id != 0;
    return id;
  }

 private:
  Carried<Data>* carried_;
  bool released_ = false;
  bool accepted_ = false;
};

// A registration identified by a nonzero id, ended by `End`.
template <void (*End)(guint)>
class BusId {
 public:
  BusId() = default;
  explicit BusId(guint id) : id_(id) {}
  BusId(BusId&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  BusId& operator=(BusId&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  BusId(const BusId&) = delete;
  BusId& operator=(const BusId&) = delete;
  ~BusId() { reset(); }

  explicit operator bool() const { return id_ != 0; }
  guint id() const { return id_; }
  void reset() {
    if (guint id = std::exchange(id_, 0)) End(id);
  }

 private:
  guint id_ = 0;
};

// A registration on one connection, identified by a nonzero id and ended by `End`. Holds the
// connection, so that the registration can always be ended.
template <auto End>
class ConnectionId {
 public:
  ConnectionId() = default;
  ConnectionId(GDBusConnection* bus, guint id)
      : bus_(id != 0 ? GObjectRef<GDBusConnection>::ref(bus) : GObjectRef<GDBusConnection>()),
        id_(id) {}
  ConnectionId(ConnectionId&& other) noexcept
      : bus_(std::move(other.bus_)), id_(std::exchange(other.id_, 0)) {}
  ConnectionId& operator=(ConnectionId&& other) noexcept {
    if (this != &other) {
      reset();
      bus_ = std::move(other.bus_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ConnectionId(const ConnectionId&) = delete;
  ConnectionId& operator=(const ConnectionId&) = delete;
  ~ConnectionId() { reset(); }

  explicit operator bool() const { return id_ != 0; }
  guint id() const { return id_; }
  void reset() {
    if (guint id = std::exchange(id_, 0)) End(bus_.get(), id);
    bus_.reset();
  }

 private:
  GObjectRef<GDBusConnection> bus_;
  guint id_ = 0;
};

inline void unregister_object(GDBusConnection* bus, guint id) {
  g_dbus_connection_unregister_object(bus, id);
}

using BusNameWatch = BusId<&g_bus_unwatch_name>;
using BusNameOwnership = BusId<&g_bus_unown_name>;
using ObjectRegistration = ConnectionId<&unregister_object>;
using SignalSubscription = ConnectionId<&g_dbus_connection_signal_unsubscribe>;
using ConnectionFilter = ConnectionId<&g_dbus_connection_remove_filter>;

// The callbacks of a name watch, with the data they are given.
template <class Data>
BusNameWatch watch_bus_name(GDBusConnection* bus, const char* name,
                            GBusNameAppearedCallback appeared, GBusNameVanishedCallback vanished,
                            Data data) {
  CarriedHandOver<Data> hand_over(std::move(data));
  return BusNameWatch(hand_over.took(
      g_bus_watch_name_on_connection(bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE, appeared, vanished,
                                     hand_over.data(), hand_over.release)));
}

template <class Data>
BusNameOwnership own_bus_name(GDBusConnection* bus, const char* name, GBusNameOwnerFlags flags,
                              GBusNameAcquiredCallback acquired, GBusNameLostCallback lost,
                              Data data) {
  CarriedHandOver<Data> hand_over(std::move(data));
  return BusNameOwnership(hand_over.took(g_bus_own_name_on_connection(
      bus, name, flags, acquired, lost, hand_over.data(), hand_over.release)));
}

// Refused when the path already serves the interface: the error says so.
template <class Data>
Result<ObjectRegistration> register_object(GDBusConnection* bus, const char* path,
                                           GDBusInterfaceInfo* interface,
                                           const GDBusInterfaceVTable* vtable, Data data) {
  CarriedHandOver<Data> hand_over(std::move(data));
  GErrorSlot error;
  const guint id = hand_over.took(g_dbus_connection_register_object(
      bus, path, interface, vtable, hand_over.data(), hand_over.release, error.out()));
  if (id == 0) {
    return fail(std::string("cannot export ") + interface->name + " at " + path + ": " +
                (error.get() != nullptr ? error.get()->message : "refused"));
  }
  return ObjectRegistration(bus, id);
}

template <class Data>
SignalSubscription subscribe_signal(GDBusConnection* bus, const char* sender, const char* interface,
                                    const char* member, const char* path, const char* arg0,
                                    GDBusSignalCallback callback, Data data) {
  CarriedHandOver<Data> hand_over(std::move(data));
  return SignalSubscription(
      bus, hand_over.took(g_dbus_connection_signal_subscribe(
               bus, sender, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE, callback,
               hand_over.data(), hand_over.release)));
}

// A subscription whose callback needs no data.
inline SignalSubscription subscribe_signal(GDBusConnection* bus, const char* sender,
                                           const char* interface, const char* member,
                                           const char* path, const char* arg0,
                                           GDBusSignalCallback callback) {
  return SignalSubscription(bus, g_dbus_connection_signal_subscribe(
                                     bus, sender, interface, member, path, arg0,
                                     G_DBUS_SIGNAL_FLAGS_NONE, callback, nullptr, nullptr));
}

// The filter runs on the connection's worker thread; its data is freed once it cannot run any
// more, which may be after the filter was removed.
template <class Data>
ConnectionFilter add_filter(GDBusConnection* bus, GDBusMessageFilterFunction filter, Data data) {
  CarriedHandOver<Data> hand_over(std::move(data));
  return ConnectionFilter(bus, hand_over.took(g_dbus_connection_add_filter(
                                   bus, filter, hand_over.data(), hand_over.release)));
}

}  // namespace orvel
