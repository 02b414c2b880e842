#pragma once

// Two ends of one real GDBus connection over a socket pair, for the tests of what the program
// exports: the server side exports, the client side calls, and a call is made from another
// thread while the test's thread dispatches the server's side.

#include <gio/gio.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "platform/gtk/gobject_ref.h"

namespace orvel::test {

class DbusPeers {
 public:
  DbusPeers() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    auto stream = [](int fd) {
      GObjectRef<GSocket> socket = GObjectRef<GSocket>::adopt(g_socket_new_from_fd(fd, nullptr));
      return GObjectRef<GSocketConnection>::adopt(
          g_socket_connection_factory_create_connection(socket.get()));
    };
    auto server_stream = stream(fds[0]);
    auto client_stream = stream(fds[1]);
    GCharPtr guid(g_dbus_generate_guid());
    // The server authenticates in a thread of GDBus's while the client does here.
    g_dbus_connection_new(
        G_IO_STREAM(server_stream.get()), guid.get(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER,
        nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          static_cast<DbusPeers*>(data)->server_ =
              GObjectRef<GDBusConnection>::adopt(g_dbus_connection_new_finish(result, nullptr));
        },
        this);
    client_ = GObjectRef<GDBusConnection>::adopt(g_dbus_connection_new_sync(
        G_IO_STREAM(client_stream.get()), nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
        nullptr, nullptr, nullptr));
    while (client_ && !server_) g_main_context_iteration(nullptr, TRUE);
  }
  DbusPeers(const DbusPeers&) = delete;
  DbusPeers& operator=(const DbusPeers&) = delete;

  bool ready() const { return client_ && server_; }
  GDBusConnection* server() const { return server_.get(); }
  GDBusConnection* client() const { return client_.get(); }

 private:
  GObjectRef<GDBusConnection> server_;
  GObjectRef<GDBusConnection> client_;
};

// What a call came back with: a reply (with its one int32, if it carries one) or an error.
struct CallOutcome {
  bool replied = false;
  std::optional<std::int32_t> number;
  std::string error_name;
  std::string error_message;
};

// Calls `method` without arguments from another thread while this one dispatches the server's
// side of `peers`.
inline CallOutcome call_dispatching(const DbusPeers& peers, const char* path, const char* interface,
                                    const char* method) {
  auto answer = std::async(std::launch::async, [&peers, path, interface, method] {
    CallOutcome outcome;
    GErrorSlot error;
    GVariantPtr reply(g_dbus_connection_call_sync(peers.client(), nullptr, path, interface, method,
                                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 60000,
                                                  nullptr, error.out()));
    if (!reply) {
      GCharPtr name(g_dbus_error_get_remote_error(error.get()));
      outcome.error_name = name ? name.get() : "?";
      if (GError* stripped = *error.out()) {
        g_dbus_error_strip_remote_error(stripped);
        outcome.error_message = stripped->message;
      }
      return outcome;
    }
    outcome.replied = true;
    if (g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(i)"))) {
      std::int32_t n = 0;
      g_variant_get(reply.get(), "(i)", &n);
      outcome.number = n;
    }
    return outcome;
  });
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
    answer.wait_for(std::chrono::milliseconds(5));
  }
  return answer.get();
}

}  // namespace orvel::test
