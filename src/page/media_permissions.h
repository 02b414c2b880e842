#pragma once

// The page's permission requests: the microphone, the camera and the screen only after the
// user has said yes, once per run and per kind; reading the clipboard for the application's own
// page; nothing else.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/toolkit/app.h"
#include "platform/toolkit/permissions.h"

namespace orvel {

enum class PermissionDecision { Ask, Allow, Deny };

// The decision for one kind: whether the top-level document asked, whether that document is
// on the application origin, and the user's answer earlier in this run, if any.
PermissionDecision decide_permission(PermissionKind kind, bool top_frame, bool app_origin,
                                     std::optional<bool> remembered);

// The question put to the user for a kind that needs one ("Allow Orvel to use your
// microphone?"); nothing for a kind that is never asked about.
std::optional<std::string> permission_question(PermissionKind kind,
                                               const std::string& product_name);

// The user's answers of this run, and the questions on screen. Used on the main thread only.
// Answers live as long as the object and are never written anywhere.
class MediaConsent : public std::enable_shared_from_this<MediaConsent> {
 public:
  // Puts the question for a kind to the user; `answer` is called once with the reply.
  using AskUser = std::function<void(PermissionKind kind, std::function<void(bool)> answer)>;

  static std::shared_ptr<MediaConsent> create(AskUser ask);

  // Decides a request, asking the user where the decision says so, and calls `done` once
  // with the outcome: allowed only when every kind of the request is. A kind whose question
  // is on screen is not asked again: the request waits for that answer.
  void request(std::vector<PermissionKind> kinds, bool top_frame, bool app_origin,
               std::function<void(bool)> done);

 private:
  explicit MediaConsent(AskUser ask) : ask_(std::move(ask)) {}
  void wait_for_answer(PermissionKind kind, std::function<void()> then);

  AskUser ask_;
  std::map<PermissionKind, bool> answers_;
  std::map<PermissionKind, std::vector<std::function<void()>>> waiting_;
};

// The hook the main window's permission requests go to: the application origin is
// `app_origin` (as a browser serialises an origin), questions are dialogs of the dialog service.
PermissionHook make_permission_hook(const AppHandle& app, std::string app_origin,
                                    std::string product_name);

}  // namespace orvel
