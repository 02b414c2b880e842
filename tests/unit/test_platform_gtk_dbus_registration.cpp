// The owners of bus registrations end them when they go, and the data a registration hands to
// its callbacks lives exactly as long as GDBus may call them: tried over a real GDBus connection
// between two ends of a socket pair, with a token whose copies count the data still held.

#include "platform/gtk/dbus_registration.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "dbus_peers_test_support.h"
#include "platform/gtk/dbus_interface.h"

namespace orvel {
namespace {

using Token = std::shared_ptr<int>;

class Peers : public test::DbusPeers {
 public:
  // Calls `method` of org.example.Served at /served: "value N", "value" or "error NAME".
  std::string call(const char* method) const {
    const test::CallOutcome outcome =
        test::call_dispatching(*this, "/served", "org.example.Served", method);
    if (!outcome.replied) return "error " + outcome.error_name;
    return outcome.number ? "value " + std::to_string(*outcome.number) : "value";
  }
};

// A message bus of the test's own, for what only a bus does: names owned and watched.
class PrivateBus {
 public:
  PrivateBus() : bus_(GObjectRef<GTestDBus>::adopt(g_test_dbus_new(G_TEST_DBUS_NONE))) {
    g_test_dbus_up(bus_.get());
    connection_ = GObjectRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_.get()),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    connection_.reset();
    g_test_dbus_down(bus_.get());
  }

  GDBusConnection* connection() const { return connection_.get(); }

 private:
  GObjectRef<GTestDBus> bus_;
  GObjectRef<GDBusConnection> connection_;
};

// Turns the main context until `done` holds, for a minute at most.
template <class Condition>
bool turn_until(Condition done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

constexpr const char* kXml = R"xml(<node>
  <interface name="org.example.Served">
    <method name="Count"><arg name="n" type="i" direction="out"/></method>
  </interface>
</node>)xml";

struct Counter {
  int calls = 0;
};

void count(Counter& counter, GVariant*, MethodAnswer& answer) {
  answer.value(g_variant_new("(i)", ++counter.calls));
}

constexpr DbusMethod<Counter> kCounterMethods[] = {{"Count", "()", "(i)", &count}};
const DbusInterface<Counter> kCounterInterface{kXml, "org.example.Served", kCounterMethods, {}, {}};

TEST(DbusRegistration, AnExportedObjectServesUntilItsOwnerGoes) {
  Peers peers;
  ASSERT_TRUE(peers.ready());
  auto counter = std::make_shared<Counter>();
  Result<ObjectRegistration> served =
      export_interface(peers.server(), "/served", kCounterInterface, std::weak_ptr(counter));
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(peers.call("Count"), "value 1");
  EXPECT_EQ(peers.call("Count"), "value 2");

  // A second object at the same path is refused, and the first one still serves.
  Result<ObjectRegistration> again =
      export_interface(peers.server(), "/served", kCounterInterface, std::weak_ptr(counter));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("/served"), std::string::npos) << again.error().message;
  EXPECT_EQ(peers.call("Count"), "value 3");

  // Moved, it still serves; ended, the path serves nothing.
  ObjectRegistration moved = std::move(*served);
  EXPECT_EQ(peers.call("Count"), "value 4");
  served->reset();
  EXPECT_EQ(peers.call("Count"), "value 5");
  moved.reset();
  EXPECT_EQ(peers.call("Count"), "error org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_EQ(counter->calls, 5);
}

TEST(DbusRegistration, ACallForATargetThatIsGoneIsAnsweredWithAnError) {
  Peers peers;
  ASSERT_TRUE(peers.ready());
  auto counter = std::make_shared<Counter>();
  Result<ObjectRegistration> served =
      export_interface(peers.server(), "/served", kCounterInterface, std::weak_ptr(counter));
  ASSERT_TRUE(served);
  EXPECT_EQ(peers.call("Count"), "value 1");
  counter.reset();
  EXPECT_EQ(peers.call("Count"), "error org.freedesktop.DBus.Error.UnknownMethod");
}

constexpr const char* kBadXml = "<node><interface name='org.example.Served'>";

TEST(DbusRegistration, AnExportThatDoesNotMatchItsDescriptionIsRefused) {
  Peers peers;
  ASSERT_TRUE(peers.ready());
  auto counter = std::make_shared<Counter>();
  const DbusInterface<Counter> unparsed{kBadXml, "org.example.Served", kCounterMethods, {}, {}};
  EXPECT_FALSE(export_interface(peers.server(), "/served", unparsed, std::weak_ptr(counter)));
  const DbusInterface<Counter> unserved{kXml, "org.example.Served", {}, {}, {}};
  EXPECT_FALSE(export_interface(peers.server(), "/served", unserved, std::weak_ptr(counter)));
  EXPECT_EQ(peers.call("Count"), "error org.freedesktop.DBus.Error.UnknownMethod");
}

// Each kind of registration holds its data while it lasts, and lets it go, once, after its
// owner ends it; a refused registration lets it go at once.
TEST(DbusRegistration, TheDataOfEveryKindOfRegistrationGoesWithIt) {
  PrivateBus session;
  ASSERT_NE(session.connection(), nullptr);
  static const GDBusInterfaceVTable no_calls{};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  ASSERT_NE(node, nullptr);
  std::unique_ptr<GDBusNodeInfo, FreeWith<g_dbus_node_info_unref>> held_node(node);
  GDBusInterfaceInfo* interface = node->interfaces[0];

  struct Kind {
    const char* name;
    std::function<std::function<void()>(GDBusConnection*, Token)> make;
  };
  auto holds = [](auto owner) {
    auto shared = std::make_shared<decltype(owner)>(std::move(owner));
    return std::function<void()>([shared] { shared->reset(); });
  };
  const Kind kinds[] = {
      {"name watch",
       [&](GDBusConnection* bus, Token token) {
         return holds(watch_bus_name(
             bus, "org.example.Watched",
             +[](GDBusConnection*, const gchar*, const gchar*, gpointer) {},
             +[](GDBusConnection*, const gchar*, gpointer) {}, std::move(token)));
       }},
      {"owned name",
       [&](GDBusConnection* bus, Token token) {
         return holds(own_bus_name(
             bus, "org.example.Owned", G_BUS_NAME_OWNER_FLAGS_NONE,
             +[](GDBusConnection*, const gchar*, gpointer) {},
             +[](GDBusConnection*, const gchar*, gpointer) {}, std::move(token)));
       }},
      {"exported object",
       [&](GDBusConnection* bus, Token token) {
         Result<ObjectRegistration> made =
             register_object(bus, "/kept", interface, &no_calls, std::move(token));
         EXPECT_TRUE(made);
         return holds(std::move(*made));
       }},
      {"signal subscription",
       [&](GDBusConnection* bus, Token token) {
         return holds(subscribe_signal(
             bus, nullptr, "org.example.Served", nullptr, nullptr, nullptr,
             +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant*, gpointer) {},
             std::move(token)));
       }},
      {"message filter",
       [&](GDBusConnection* bus, Token token) {
         return holds(add_filter(
             bus,
             +[](GDBusConnection*, GDBusMessage* message, gboolean, gpointer) { return message; },
             std::move(token)));
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const Token token = std::make_shared<int>(0);
    std::function<void()> end = kind.make(session.connection(), token);
    // Let whatever the registration set off run: the data stays.
    for (int turn = 0; turn < 100; ++turn) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(token.use_count(), 2);
    end();
    EXPECT_TRUE(turn_until([&] { return token.use_count() == 1; }));
    end();  // ending twice ends nothing more
    EXPECT_EQ(token.use_count(), 1);
  }

  // Refused: the path serves the interface already.
  const Token token = std::make_shared<int>(0);
  Result<ObjectRegistration> first =
      register_object(session.connection(), "/kept", interface, &no_calls, token);
  ASSERT_TRUE(first);
  Result<ObjectRegistration> second =
      register_object(session.connection(), "/kept", interface, &no_calls, token);
  ASSERT_FALSE(second);
  EXPECT_TRUE(turn_until([&] { return token.use_count() == 2; }));
  first->reset();
  EXPECT_TRUE(turn_until([&] { return token.use_count() == 1; }));
}

// A subscription's callback hears its signals while it lasts, and none after.
TEST(DbusRegistration, AnEndedSubscriptionHearsNothingMore) {
  Peers peers;
  ASSERT_TRUE(peers.ready());
  auto heard = std::make_shared<int>(0);
  SignalSubscription subscription = subscribe_signal(
      peers.server(), nullptr, "org.example.Served", "Said", nullptr, nullptr,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
          gpointer data) { ++*Carried<std::shared_ptr<int>>::of(data); },
      heard);
  auto say = [&] {
    g_dbus_connection_emit_signal(peers.client(), nullptr, "/", "org.example.Served", "Said",
                                  nullptr, nullptr);
    g_dbus_connection_flush_sync(peers.client(), nullptr, nullptr);
  };
  say();
  ASSERT_TRUE(turn_until([&] { return *heard == 1; }));
  subscription.reset();
  say();
  // A call after the signal comes back after it: by then the signal has been dispatched.
  Result<ObjectRegistration> served = export_interface(peers.server(), "/served", kCounterInterface,
                                                       std::weak_ptr(std::make_shared<Counter>()));
  EXPECT_EQ(peers.call("Count"), "error org.freedesktop.DBus.Error.UnknownMethod");
  for (int turn = 0; turn < 100; ++turn) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(*heard, 1);
}

}  // namespace
}  // namespace orvel
