/*
 * Answers the page's permission requests. The hook built at the end works out whether the page is
 * on the application origin and passes the request to one shared consent object. That object runs
 * each kind in turn through a pure decision function, giving it any answer already stored. When a
 * kind needs asking, the request is parked under that kind, and the user's reply is stored before
 * the parked requests run again from their first kind.
 */
#include "page/media_permissions.h"

#include <utility>

#include "platform/toolkit/dialog.h"
#include "support/url.h"

namespace orvel {

PermissionDecision decide_permission(PermissionKind kind, bool top_frame, bool app_origin,
                                     std::optional<bool> remembered) {
  // Frames and other sites never get anything, and nobody is asked on their behalf.
  if (!top_frame || !app_origin) {
    return PermissionDecision::Deny;
  }
  switch (kind) {
    case PermissionKind::Microphone:
    case PermissionKind::Camera:
    case PermissionKind::Screen:
      if (remembered) {
        return *remembered ? PermissionDecision::Allow : PermissionDecision::Deny;
      }
      return PermissionDecision::Ask;
    case PermissionKind::ClipboardRead:
      // Pasting into the application is what the user does there every day.
      return PermissionDecision::Allow;
    case PermissionKind::Geolocation:
    case PermissionKind::Other:
      return PermissionDecision::Deny;
  }
  // Reached only by a value outside the cases above, so an unknown kind is refused.
  return PermissionDecision::Deny;
}

std::optional<std::string> permission_question(PermissionKind kind,
                                               const std::string& product_name) {
  const char* what = nullptr;
  switch (kind) {
    case PermissionKind::Microphone:
      what = "microphone";
      break;
    case PermissionKind::Camera:
      what = "camera";
      break;
    case PermissionKind::Screen:
      what = "screen";
      break;
    default:
      return std::nullopt;
  }
  // One text with its blanks filled in, so that the binary holds the sentence whole.
  std::string question = "Allow @1 to use your @2?";
  // The product name goes in last: were it filled in first, a name containing "@2" would be taken
  // for the second blank.
  question.replace(question.find("@2"), 2, what);
  question.replace(question.find("@1"), 2, product_name);
  return question;
}

// The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
// shared_ptr, because request() and wait_for_answer() call shared_from_this().
std::shared_ptr<MediaConsent> MediaConsent::create(AskUser ask) {
  return std::shared_ptr<MediaConsent>(new MediaConsent(std::move(ask)));
}

void MediaConsent::request(std::vector<PermissionKind> kinds, bool top_frame, bool app_origin,
                           std::function<void(bool)> done) {
  for (PermissionKind kind : kinds) {
    std::optional<bool> remembered;
    // No entry means not asked yet, which differs from a stored false, a refusal that holds
    // without asking again.
    if (auto it = answers_.find(kind); it != answers_.end()) {
      remembered = it->second;
    }
    switch (decide_permission(kind, top_frame, app_origin, remembered)) {
      case PermissionDecision::Allow:
        continue;
      case PermissionDecision::Deny:
        done(false);
        return;
      case PermissionDecision::Ask:
        // Once the answer is in, the whole request is decided again from the start.
        wait_for_answer(kind, [self = shared_from_this(), kinds, top_frame, app_origin,
                               done = std::move(done)]() mutable {
          self->request(std::move(kinds), top_frame, app_origin, std::move(done));
        });
        return;
    }
  }
  // Reached when no kind was denied or left to ask. A request naming no kind also gets here and is
  // refused.
  done(!kinds.empty());
}

void MediaConsent::wait_for_answer(PermissionKind kind, std::function<void()> then) {
  auto& waiting = waiting_[kind];
  const bool first = waiting.empty();
  waiting.push_back(std::move(then));
  if (!first) {
    return;  // the question is on screen already
  }
  ask_(kind, [self = shared_from_this(), kind](bool allowed) {
    self->answers_[kind] = allowed;
    // The list is taken out and erased before anything resumes, because a resumed request may
    // change waiting_. With microphone and camera both unanswered, a yes to the first resumes the
    // request, which then parks itself under the camera.
    std::vector<std::function<void()>> resumed = std::move(self->waiting_[kind]);
    self->waiting_.erase(kind);
    for (auto& resume : resumed) {
      resume();
    }
  });
}

PermissionHook make_permission_hook(const AppHandle& app, std::string app_origin,
                                    std::string product_name) {
  auto consent = MediaConsent::create(
      [app, product_name](PermissionKind kind, std::function<void(bool)> answer) {
        MessageDialog dialog;
        dialog.title = product_name;
        dialog.message = permission_question(kind, product_name).value_or(product_name);
        dialog.kind = DialogKind::Warning;
        dialog.accept_label = "Allow";
        dialog.decline_label = "Deny";
        dialog.decline_is_default = true;
        app.ask_then(dialog, std::move(answer));
      });
  return [consent, app_origin = std::move(app_origin)](const PermissionRequest& request,
                                                       std::function<void(bool)> answer) {
    auto page = parse_url(request.page_url);
    // An address that does not parse counts as another origin, so every kind is denied.
    const bool on_app_origin = page && page->origin() == app_origin;
    consent->request(request.kinds, request.top_frame, on_app_origin, std::move(answer));
  };
}

}  // namespace orvel
