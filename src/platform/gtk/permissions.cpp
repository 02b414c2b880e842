// The web view's permission requests, in the toolkit's terms, handed to the window's hook. A
// request is answered exactly once: by the hook, or with a refusal when the hook lets its
// answer go unused.

#include <memory>

#include "platform/gtk/app_core.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/webview/frame_media_guard.h"

namespace orvel {
namespace {

using UserScriptPtr = std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>>;

// Holds one request until it has its answer. The callback given to the hook shares ownership
// through a shared_ptr, so the hook may keep it and answer later; the destructor runs when the
// last copy of that callback is gone.
class PendingPermission {
 public:
  explicit PendingPermission(WebKitPermissionRequest* request)
      : request_(GObjectRef<WebKitPermissionRequest>::ref(request)) {}
  // A copy would carry its own answered_ flag, and the same request could then be answered twice.
  PendingPermission(const PendingPermission&) = delete;
  PendingPermission& operator=(const PendingPermission&) = delete;
  ~PendingPermission() { answer(false); }

  void answer(bool allowed) {
    // Later answers are dropped, including the refusal from the destructor after a real answer, so
    // the first one wins.
    if (answered_) return;
    answered_ = true;
    if (allowed) {
      webkit_permission_request_allow(request_.get());
    } else {
      webkit_permission_request_deny(request_.get());
    }
  }

 private:
  GObjectRef<WebKitPermissionRequest> request_;
  bool answered_ = false;
};

// Asking for microphone and camera together gives {Microphone, Camera}, so one answer from the
// hook covers both. Screen capture is tested first and returns alone.
std::vector<PermissionKind> kinds_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) {
      return {PermissionKind::Screen};
    }
    std::vector<PermissionKind> kinds;
    if (webkit_user_media_permission_is_for_audio_device(media)) {
      kinds.push_back(PermissionKind::Microphone);
    }
    if (webkit_user_media_permission_is_for_video_device(media)) {
      kinds.push_back(PermissionKind::Camera);
    }
    return kinds;
  }
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    return {PermissionKind::ClipboardRead};
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    return {PermissionKind::Geolocation};
  }
  return {PermissionKind::Other};
}

// Returning TRUE tells WebKit that the request is taken care of, which also holds when the answer
// comes later through the callback.
gboolean on_permission_request(WebKitWebView* webview, WebKitPermissionRequest* request,
                               gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  WindowRecord* record = core->find(webview);
  if (record == nullptr || !record->permission_hook) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  PermissionRequest asked;
  asked.kinds = kinds_of(request);
  // Frames cannot ask (the guard script refuses for them): what reaches this point comes from
  // the top-level document.
  asked.top_frame = true;
  const char* uri = webkit_web_view_get_uri(webview);
  asked.page_url = uri != nullptr ? uri : "";
  auto pending = std::make_shared<PendingPermission>(request);
  // The hook runs from a local copy, so it stays alive even if its own work removes the window's
  // record.
  PermissionHook hook = record->permission_hook;
  hook(asked, [pending](bool allowed) { pending->answer(allowed); });
  return TRUE;
}

}  // namespace

void add_permission_guard(WebKitUserContentManager* manager) {
  const std::string_view source = frame_media_guard_script();
  const std::string text(source);
  // Injection at document start in all frames puts the guard in place before the page's own
  // scripts run. The two null lists leave it unrestricted by address.
  UserScriptPtr script(webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                              nullptr));
  // The manager takes its own reference, so the local one can be released on return.
  webkit_user_content_manager_add_script(manager, script.get());
}

void attach_permission_requests(AppCore& core, WindowRecord& record, const WindowSpec& spec) {
  record.permission_hook = spec.permission_hook;
  if (!record.permission_hook) {
    return;  // the engine denies every request nobody handles
  }
  // Media capture is switched on only for windows with a hook to decide about it.
  webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(record.webview), TRUE);
  g_signal_connect(record.webview, "permission-request", G_CALLBACK(on_permission_request), &core);
}

}  // namespace orvel
