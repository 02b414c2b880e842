// The floor for start-up, memory and notification latency: the least a WebKitGTK 6.0 program
// does to show one page (a window, a web view, the URL). It lets the page's origin notify, so
// the latency benchmark can compare the same page; nothing else is set up. It notes the steps
// of its start-up on standard error as Orvel's benchmark build does ("startup-mark STEP
// SECONDS CPU": the monotonic clock and the process's processor time), for
// bench/startup_phases.py; writing them costs microseconds.
//
//   orvel_bench_floor URL

#include <gtk/gtk.h>
#include <time.h>
#include <webkit/webkit.h>

#include <cstdio>

namespace {

void mark(const char* step) {
  timespec now{};
  timespec cpu{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  std::fprintf(stderr, "startup-mark %s %lld.%09ld %lld.%09ld\n", step,
               static_cast<long long>(now.tv_sec), now.tv_nsec, static_cast<long long>(cpu.tv_sec),
               cpu.tv_nsec);
  std::fflush(stderr);
}

// Only watches: returning FALSE leaves every decision to the web view's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) mark("policy-answered");
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) mark("committed");
  if (event == WEBKIT_LOAD_FINISHED) mark("load-finished");
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  return FALSE;
}

// WebKit asks for the stored notification permissions when a page first looks; the page's own
// origin is allowed, as a wrapper for that one site would do.
void on_initialize_notification_permissions(WebKitWebContext* context, gpointer user_data) {
  WebKitSecurityOrigin* origin =
      webkit_security_origin_new_for_uri(static_cast<const char*>(user_data));
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

void on_activate(GtkApplication* app, gpointer user_data) {
  const char* url = static_cast<const char*>(user_data);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);  // Orvel's window size
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)),
                   "initialize-notification-permissions",
                   G_CALLBACK(on_initialize_notification_permissions), user_data);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_window_set_child(GTK_WINDOW(window), view);
  mark("load-requested");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  mark("main");
  if (argc != 2) {
    g_printerr("usage: %s URL\n", argv[0]);
    return 2;
  }
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  mark("services");
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), argv[1]);
  char* app_argv[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, app_argv);
  g_object_unref(app);
  return status;
}
