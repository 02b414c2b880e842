#pragma once

// The answer to one method call of an object Orvel exports on a bus.

#include <gio/gio.h>

#include <exception>
#include <string>
#include <utility>

namespace orvel {

// The one answer a method call gets. GDBus leaves a call without an answer unanswered for
// good, and the caller waits out its timeout; so whatever happens while the answer is built,
// an exception included, the call is answered exactly once: with its value, with an error
// chosen on the way, or else with an error that says it could not be answered.
class MethodAnswer {
 public:
  MethodAnswer(GDBusMethodInvocation* invocation, const char* method)
      : invocation_(invocation), method_(method) {}
  // An answer given later moves on with the call; the one moved from answers nothing.
  MethodAnswer(MethodAnswer&& other) noexcept
      : invocation_(std::exchange(other.invocation_, nullptr)), method_(other.method_) {}
  MethodAnswer(const MethodAnswer&) = delete;
  MethodAnswer& operator=(const MethodAnswer&) = delete;
  MethodAnswer& operator=(MethodAnswer&&) = delete;
  ~MethodAnswer() { failed("no answer was made"); }

  // The method answered; the name must outlive the answer.
  const char* method() const { return method_; }

  // Takes a floating `parameters` (nullptr for none) in any case.
  void value(GVariant* parameters) noexcept {
    if (invocation_ == nullptr) {
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_method_invocation_return_value(std::exchange(invocation_, nullptr), parameters);
  }
  void error(const char* name, const std::string& message) noexcept {
    if (invocation_ == nullptr) return;
    g_dbus_method_invocation_return_dbus_error(std::exchange(invocation_, nullptr), name,
                                               message.c_str());
  }
  // For a call whose answer could not be built; allocates nothing of ours.
  void failed(const char* why) noexcept {
    if (invocation_ == nullptr) return;
    g_dbus_method_invocation_return_error(std::exchange(invocation_, nullptr), G_DBUS_ERROR,
                                          G_DBUS_ERROR_FAILED, "cannot answer %s: %s", method_,
                                          why);
  }

 private:
  GDBusMethodInvocation* invocation_;
  const char* method_;
};

// Runs `work`, which answers through `answer`; an exception becomes an error reply.
template <class Work>
void answer_without_unwinding(MethodAnswer& answer, Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
  } catch (const std::exception& error) {
    answer.failed(error.what());
  } catch (...) {
    answer.failed("an unknown error");
  }
}

}  // namespace orvel
