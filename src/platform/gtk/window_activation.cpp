// Presenting a window with the desktop's activation token, on Wayland through the display's
// next focus request, on X11 through the startup id and the time of the launch it names.

#include "platform/gtk/window_activation.h"

#include <gdk/wayland/gdkwayland.h>
#include <gdk/x11/gdkx.h>

#include <cstring>

#include "platform/desktop/activation_token.h"

namespace orvel {

namespace {

// With GTK 4.8 a Wayland activation takes its token from the display: the one of the next
// gdk_toplevel_focus. gtk_window_set_startup_id is not used for a window already shown.
void give_wayland_token(GdkDisplay* display, const std::string& token) {
  gdk_wayland_display_set_startup_notification_id(display, token.c_str());
}

bool wayland_token_unused(GdkDisplay* display, const std::string& token) {
  const char* left = gdk_wayland_display_get_startup_notification_id(display);
  return left != nullptr && token == left;
}

// An X11 startup id that only carries a time ("_TIME<n>") makes GTK present the window at
// once when it is set; the present below does that already.
bool is_time_only_startup_id(const std::string& id) { return id.starts_with("_TIME"); }

// Asks for the activation once the compositor shows the surface. GDK counts a surface as
// mapped from its first configure, before any content reached the compositor, and some
// compositors drop a request for a window they have not shown yet (GNOME Shell 43 does). Two
// signs tell that it has been shown, whichever comes first: the compositor places the surface
// on an output (wl_surface.enter), or it has taken the first frame drawn after the show (the
// frame clock paints a second time only once the compositor's frame callback for the first
// came back). GTK 4.8 makes a new Wayland surface for each show, which the compositor enters
// anew; later GTKs keep the surface, which it has entered already.
class PendingActivation {
 public:
  static void start(GdkSurface* surface, const std::string& token, guint32 time) {
    auto* pending = new PendingActivation(surface, token, time);
    pending->enter_handler_ = g_signal_connect(
        surface, "enter-monitor", G_CALLBACK(+[](GdkSurface*, GdkMonitor*, gpointer data) {
          static_cast<PendingActivation*>(data)->shown();
        }),
        pending);
    pending->paint_handler_ = g_signal_connect(
        pending->clock_, "after-paint", G_CALLBACK(+[](GdkFrameClock* clock, gpointer data) {
          auto* self = static_cast<PendingActivation*>(data);
          if (++self->paints_ == 1) {
            // The frame after the first, which waits for the compositor to have taken it.
            gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
            return;
          }
          self->shown();
        }),
        pending);
    // Should the surface go before it was shown, nothing is asked for.
    g_object_weak_ref(G_OBJECT(surface), &PendingActivation::surface_gone, pending);
  }

 private:
  PendingActivation(GdkSurface* surface, const std::string& token, guint32 time)
      : surface_(surface),
        clock_(GDK_FRAME_CLOCK(g_object_ref(gdk_surface_get_frame_clock(surface)))),
        token_(token),
        time_(time) {}

  void shown() {
    GdkSurface* surface = surface_;
    give_wayland_token(gdk_surface_get_display(surface), token_);
    gdk_toplevel_focus(GDK_TOPLEVEL(surface), time_);
    g_object_weak_unref(G_OBJECT(surface), &PendingActivation::surface_gone, this);
    finish();
  }

  static void surface_gone(gpointer data, GObject*) {
    auto* self = static_cast<PendingActivation*>(data);
    self->surface_ = nullptr;
    self->finish();
  }

  void finish() {
    if (surface_ != nullptr) {
      g_signal_handler_disconnect(surface_, enter_handler_);
    }
    g_signal_handler_disconnect(clock_, paint_handler_);
    g_object_unref(clock_);
    delete this;
  }

  GdkSurface* surface_;
  GdkFrameClock* clock_;
  std::string token_;
  guint32 time_;
  gulong enter_handler_ = 0;
  gulong paint_handler_ = 0;
  int paints_ = 0;
};

}  // namespace

bool default_display_is_wayland() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_WAYLAND_DISPLAY(display);
}

void present_with_activation_token(GtkWindow* window, const std::string& token) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  const bool has_token = is_activation_token(token);
  const bool wayland = GDK_IS_WAYLAND_DISPLAY(display);
  const bool x11 = GDK_IS_X11_DISPLAY(display);
  guint32 time = GDK_CURRENT_TIME;

  if (has_token && wayland && !gtk_widget_get_visible(GTK_WIDGET(window))) {
    // A hidden window is mapped anew. Presenting it would ask for activation with the token
    // before the compositor has shown the new surface; the one request goes out once it has.
    gtk_window_unminimize(window);
    gtk_widget_set_visible(GTK_WIDGET(window), TRUE);
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (surface != nullptr && GDK_IS_TOPLEVEL(surface)) {
      PendingActivation::start(surface, token, time);
    }
    return;
  }
  if (has_token && wayland) {
    give_wayland_token(display, token);
  } else if (has_token && x11) {
    // The window manager weighs the request by the time of the launch the user made.
    time = startup_id_timestamp(token).value_or(GDK_CURRENT_TIME);
    if (!is_time_only_startup_id(token)) gtk_window_set_startup_id(window, token.c_str());
  }

  gtk_window_unminimize(window);
  gtk_window_present_with_time(window, time);

  if (has_token && wayland && wayland_token_unused(display, token)) {
    // Should the present not have used it, no later present may.
    gdk_wayland_display_set_startup_notification_id(display, nullptr);
  }
  if (has_token && x11) {
    // Ends the launch's startup sequence ("remove" on the root window), so the desktop stops
    // showing it as starting whether the window was hidden, shown or minimised.
    gdk_display_notify_startup_complete(display, token.c_str());
  }
}

}  // namespace orvel
