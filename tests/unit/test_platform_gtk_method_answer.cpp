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

#include "dbus_peers_test_support.h"
#include "platform/gtk/gobject_ref.h"

namespace orvel {
namespace {

// Exports an object whose methods end in different ways: with a value, a refusal, an exception,
// silence, or an exception after the answer. The client end calls a method by name, handle() picks
// its branch by that same name, and Peers::call() flattens the reply into one string for the test
// to compare. The method names here must therefore match the strings in handle(). The calls share
// one registration, so a bad ending that broke the object would show in the calls after it.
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

// GDBus is C code that exceptions must not cross, and with noexcept one that escaped would end the
// process.
void handle(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant*, GDBusMethodInvocation* invocation, gpointer) noexcept {
  // Declared outside the lambda, so that it outlives a throw and can still carry the error.
  MethodAnswer answer(invocation, method);
  answer_without_unwinding(answer, [&] {
    const std::string_view name(method);
    if (name == "Answer") return answer.value(g_variant_new("(i)", 42));
    if (name == "Refuse") {
      return answer.error("org.freedesktop.DBus.Error.InvalidArgs", "not like that");
    }
    if (name == "Throw") throw std::runtime_error("the answer did not fit");
    // An int has no what() to quote, so the expected message says "an unknown error".
    if (name == "ThrowSomethingElse") throw 7;
    // The client must see "value 1": the later exception may not turn into a second answer.
    if (name == "AnswerThenThrow") {
      answer.value(g_variant_new("(i)", 1));
      throw std::runtime_error("after the answer");
    }
    // "Forget": returns without a word.
  });
}

// Two ends of one connection: the server exports the object, the client calls it.
class Peers : public test::DbusPeers {
 public:
  Peers() {
    // The qualified call matters: plain ready() would be this class's own, which is still false
    // here because registration_ is 0.
    if (!DbusPeers::ready()) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{&handle, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(server(), "/answers", info->interfaces[0],
                                                      &vtable, nullptr, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the node can go
    // now.
    g_dbus_node_info_unref(info);
  }
  // This body runs before the base class is destroyed, so server() is still usable.
  ~Peers() {
    if (registration_ != 0) g_dbus_connection_unregister_object(server(), registration_);
  }

  bool ready() const { return registration_ != 0; }

  // Calls `method`; the answer: "value N" or "error NAME: MESSAGE".
  std::string call(const char* method) const {
    const test::CallOutcome outcome =
        test::call_dispatching(*this, "/answers", "org.example.Answers", method);
    if (!outcome.replied) return "error " + outcome.error_name + ": " + outcome.error_message;
    // A reply without a number gives plain "value", so an empty success for Forget would not pass
    // as the expected error.
    return "value" + (outcome.number ? " " + std::to_string(*outcome.number) : std::string());
  }

 private:
  // GDBus returns 0 when registering fails, so 0 serves as "not registered".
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
