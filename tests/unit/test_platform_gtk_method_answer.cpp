// Every method call of an exported object gets exactly one answer, whatever its handler does:
// tried over a real GDBus connection between two ends of a socket pair.

#include "platform/gtk/method_answer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/gtk/gobject_ref.h"

namespace orvel {
namespace {

constexpr const char* kXml = R"xml(<node>
  <interface name="org.example.Answers">
    <method name="Answer"><arg name="n" type="i" direction="out"/></method>
    <method name="Refuse"/>
    <method name="Throw"/>
    <method name="ThrowSomethingElse"/>
    <method name="Forget"/>
    <method name="AnswerThenThrow"><arg name="n" type="i" direction="out"/></method>
  </interface>
</node>)xml";

void handle(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant*, GDBusMethodInvocation* invocation, gpointer) noexcept {
  MethodAnswer answer(invocation, method);
  answer_without_unwinding(answer, [&] {
    const std::string_view name(method);
    if (name == "Answer") return answer.value(g_variant_new("(i)", 42));
    if (name == "Refuse") {
      return answer.error("org.freedesktop.DBus.Error.InvalidArgs", "not like that");
    }
    if (name == "Throw") throw std::runtime_error("the answer did not fit");
    if (name == "ThrowSomethingElse") throw 7;
    if (name == "AnswerThenThrow") {
      answer.value(g_variant_new("(i)", 1));
      throw std::runtime_error("after the answer");
    }
    // "Forget": returns without a word.
  });
}

GDBusConnection* take_server(GAsyncResult* result) {
  return g_dbus_connection_new_finish(result, nullptr);
}

// Two ends of one connection: the server exports the object, the client calls it.
class Peers {
 public:
  Peers() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    auto stream = [](int fd) {
      GSocket* socket = g_socket_new_from_fd(fd, nullptr);
      GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
      g_object_unref(socket);
      return connection;
    };
    GSocketConnection* server_stream = stream(fds[0]);
    GSocketConnection* client_stream = stream(fds[1]);
    gchar* guid = g_dbus_generate_guid();
    // The server authenticates in a thread of GDBus's while the client does here.
    g_dbus_connection_new(
        G_IO_STREAM(server_stream), guid, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER, nullptr,
        nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          static_cast<Peers*>(data)->server_ = take_server(result);
        },
        this);
    client_ = g_dbus_connection_new_sync(G_IO_STREAM(client_stream), nullptr,
                                         G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                         nullptr, nullptr);
    g_free(guid);
    g_object_unref(server_stream);
    g_object_unref(client_stream);
    while (client_ != nullptr && server_ == nullptr) g_main_context_iteration(nullptr, TRUE);
    if (server_ == nullptr) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{&handle, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(server_, "/answers", info->interfaces[0],
                                                      &vtable, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(info);
  }
  ~Peers() {
    if (registration_ != 0) g_dbus_connection_unregister_object(server_, registration_);
    if (client_ != nullptr) g_object_unref(client_);
    if (server_ != nullptr) g_object_unref(server_);
  }

  bool ready() const { return registration_ != 0; }

  // Calls `method` from another thread while this one dispatches the server's side; the
  // answer: "value N" or "error NAME: MESSAGE".
  std::string call(const char* method) {
    auto answer = std::async(std::launch::async, [this, method] {
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(client_, nullptr, "/answers",
                                                    "org.example.Answers", method, nullptr, nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
      if (reply == nullptr) {
        gchar* name = g_dbus_error_get_remote_error(error);
        g_dbus_error_strip_remote_error(error);
        std::string text = std::string("error ") + (name ? name : "?") + ": " + error->message;
        g_free(name);
        g_error_free(error);
        return text;
      }
      std::string text = "value";
      if (g_variant_n_children(reply) == 1) {
        std::int32_t n = 0;
        g_variant_get(reply, "(i)", &n);
        text += " " + std::to_string(n);
      }
      g_variant_unref(reply);
      return text;
    });
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      g_main_context_iteration(nullptr, FALSE);
      answer.wait_for(std::chrono::milliseconds(5));
    }
    return answer.get();
  }

 private:
  GDBusConnection* server_ = nullptr;
  GDBusConnection* client_ = nullptr;
  guint registration_ = 0;
};

TEST(MethodAnswer, EveryCallIsAnsweredOnce) {
  Peers peers;
  ASSERT_TRUE(peers.ready());
  const struct {
    const char* method;
    std::string answer;
  } cases[] = {
      {"Answer", "value 42"},
      {"Refuse", "error org.freedesktop.DBus.Error.InvalidArgs: not like that"},
      {"Throw",
       "error org.freedesktop.DBus.Error.Failed: cannot answer Throw: the answer did not fit"},
      {"ThrowSomethingElse",
       "error org.freedesktop.DBus.Error.Failed: cannot answer ThrowSomethingElse: an unknown "
       "error"},
      {"Forget",
       "error org.freedesktop.DBus.Error.Failed: cannot answer Forget: no answer was made"},
      {"AnswerThenThrow", "value 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peers.call(c.method), c.answer) << c.method;
  }
  // Still answering after all of that.
  EXPECT_EQ(peers.call("Answer"), "value 42");
}

}  // namespace
}  // namespace orvel
