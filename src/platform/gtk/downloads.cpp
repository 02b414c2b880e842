// The page's downloads: each one is put to the window's download hooks, which say whether it
// may happen, where its file goes and what the user is told when it ends.

#include <string>
#include <vector>

#include "platform/gtk/app_core.h"

namespace orvel {
namespace {

constexpr const char* kStateKey = "orvel-download";

struct DownloadState {
  DownloadHooks hooks;
  DownloadEnd end;
  bool refused = false;   // never allowed: nothing is said about it
  bool reported = false;  // `ended` has been told
};

// The download as the allow hook sees it: `uri`, and the page its web view shows, which is the
// page that started it.
DownloadRequest download_request(WebKitDownload* download, const char* uri) {
  DownloadRequest request;
  request.url = uri != nullptr ? uri : "";
  WebKitWebView* webview = webkit_download_get_web_view(download);
  const char* page = webview != nullptr ? webkit_web_view_get_uri(webview) : nullptr;
  request.page_url = page != nullptr ? page : "";
  return request;
}

DownloadState* state_of(WebKitDownload* download) {
  return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kStateKey));
}

void report(DownloadState& state) {
  if (state.refused || state.reported) return;
  state.reported = true;
  state.hooks.ended(state.end);
}

void refuse(WebKitDownload* download, DownloadState& state) {
  state.refused = true;
  webkit_download_cancel(download);
}

// Ends the download with a reason of our own, which the engine's cancellation does not
// replace.
void fail_with(WebKitDownload* download, DownloadState& state, DownloadFailure failure,
               std::string detail) {
  state.end.failure = failure;
  state.end.detail = std::move(detail);
  webkit_download_cancel(download);
}

void note_response(WebKitDownload* download, DownloadState& state) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* uri = response != nullptr ? webkit_uri_response_get_uri(response) : nullptr;
  if (uri != nullptr && *uri != '\0') state.end.url = uri;
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  DownloadState* state = state_of(download);
  if (state == nullptr || state->refused) {
    webkit_download_cancel(download);
    return TRUE;
  }
  state->end.suggested_name = suggested != nullptr ? suggested : "";
  note_response(download, *state);
  if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    // A redirect may have led the download away from where it started.
    const char* uri = webkit_uri_response_get_uri(response);
    if (!state->hooks.allow(download_request(download, uri))) {
      refuse(download, *state);
      return TRUE;
    }
    const guint status = webkit_uri_response_get_status_code(response);
    if (status >= 400) {
      // An error page is not the file the user asked for.
      fail_with(download, *state, DownloadFailure::Server, std::to_string(status));
      return TRUE;
    }
  }
  Result<std::string> destination = state->hooks.destination(state->end.suggested_name);
  if (!destination) {
    fail_with(download, *state, DownloadFailure::Destination, destination.error().message);
    return TRUE;
  }
  state->end.destination = *destination;
  // The file is the empty one just reserved for this download.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, destination->c_str());
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  note_response(download, *state);
  WebKitURIResponse* response = webkit_download_get_response(download);
  const guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
  if (!state->end.failure && status >= 400) {
    // The engine may give up on an error answer before a file is chosen; the status says why.
    state->end.failure = DownloadFailure::Server;
    state->end.detail = std::to_string(status);
  }
  if (!state->end.failure && error != nullptr &&
      (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER) ||
       g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))) {
    // Nothing in Orvel stops a download but the routing, when a redirect leads it off the
    // origin; that address has gone to the browser and the download was never made here.
    state->refused = true;
  }
  if (!state->end.failure) {
    state->end.failure = DownloadFailure::Other;
    if (error != nullptr && error->domain == WEBKIT_DOWNLOAD_ERROR) {
      if (error->code == WEBKIT_DOWNLOAD_ERROR_NETWORK) {
        state->end.failure = DownloadFailure::Network;
      } else if (error->code == WEBKIT_DOWNLOAD_ERROR_DESTINATION) {
        state->end.failure = DownloadFailure::Destination;
      }
    }
    state->end.detail = error != nullptr ? error->message : "";
  }
  report(*state);
}

void on_finished(WebKitDownload*, gpointer data) {
  // Also emitted after `failed`, which has then reported already.
  report(*static_cast<DownloadState*>(data));
}

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  auto* state = new DownloadState;
  g_object_set_data_full(G_OBJECT(download), kStateKey, state,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), state);

  WindowRecord* record = core->find(webkit_download_get_web_view(download));
  if (record == nullptr || !record->downloads.allow || !record->downloads.destination ||
      !record->downloads.ended) {
    // Nothing may be fetched that no window's hooks have allowed.
    refuse(download, *state);
    return;
  }
  state->hooks = record->downloads;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  state->end.url = uri != nullptr ? uri : "";
  if (!state->hooks.allow(download_request(download, uri))) {
    refuse(download, *state);
  }
}

using OfferHook = std::function<bool(const DownloadRequest& request)>;

// The menu's own download items fetch before any download hook is asked; one whose address
// may not be downloaded is taken out of the menu instead.
gboolean on_context_menu(WebKitWebView* webview, WebKitContextMenu* menu, WebKitHitTestResult* hit,
                         gpointer data) {
  const char* page = webkit_web_view_get_uri(webview);
  const OfferHook& offer = *static_cast<OfferHook*>(data);
  std::vector<WebKitContextMenuItem*> refused;
  for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(node->data);
    const char* uri = nullptr;
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        uri = webkit_hit_test_result_get_link_uri(hit);
        break;
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
        uri = webkit_hit_test_result_get_image_uri(hit);
        break;
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
        uri = webkit_hit_test_result_get_media_uri(hit);
        break;
      default:
        continue;
    }
    if (!offer(DownloadRequest{uri != nullptr ? uri : "", page != nullptr ? page : ""})) {
      refused.push_back(item);
    }
  }
  for (WebKitContextMenuItem* item : refused) webkit_context_menu_remove(menu, item);
  return FALSE;  // the menu is shown, less those items
}

}  // namespace

void attach_download_menu(WindowRecord& record) {
  if (!record.downloads.offer) return;
  g_signal_connect_data(
      record.webview, "context-menu", G_CALLBACK(on_context_menu),
      new OfferHook(record.downloads.offer),
      [](gpointer data, GClosure*) { delete static_cast<OfferHook*>(data); }, G_CONNECT_DEFAULT);
}

void watch_downloads(AppCore& core) {
  // Downloads belong to the network session, which every window shares: watched once.
  static bool watching = false;
  if (watching) return;
  watching = true;
  g_signal_connect(webkit_network_session_get_default(), "download-started",
                   G_CALLBACK(on_download_started), &core);
}

std::optional<std::string> AppHandle::user_download_folder() const {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (folder == nullptr) return std::nullopt;
  return std::string(folder);
}

}  // namespace orvel
