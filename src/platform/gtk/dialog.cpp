// The dialog service: message dialogs built from GTK widgets, answered by the user or declined
// when closed; the asking thread waits, or is called back on the main thread.

#include <chrono>
#include <functional>
#include <future>

#include "platform/gtk/app_core.h"
#include "platform/toolkit/dialog_keys.h"

namespace orvel {
namespace {

// Shared between the task that builds the dialog and the window, which keeps its own reference in
// its object data, so the state lives at least as long as the window's handlers can use it.
struct DialogState {
  // Called once, on the main thread, with the user's answer.
  std::function<void(bool)> answer;
  bool answered = false;
  // Null before the dialog is built and once it is closing; while it is set, finish has to destroy
  // the window itself.
  GtkWindow* window = nullptr;
  // When the dialog was mapped (monotonic microseconds); 0 until then.
  gint64 shown_at = 0;

  // Further calls return at once, which show_message_dialog relies on: setting its promise a
  // second time would throw.
  void finish(bool accepted) {
    if (answered) {
      return;
    }
    answered = true;
    // Destroying the window may drop the last reference to this state: nothing of it is
    // touched afterwards.
    std::function<void(bool)> told = std::move(answer);
    if (window != nullptr) {
      GtkWindow* w = window;
      // Cleared before the destruction, since afterwards this object may be gone.
      window = nullptr;
      gtk_window_destroy(w);
    }
    if (told) {
      told(accepted);
    }
  }
};

void build_dialog(const MessageDialog& spec, std::shared_ptr<DialogState> state) {
  // A plain window would reach a screen reader as a frame; as a dialog it is announced as a
  // question, by its title, with its message as the description.
  GtkWidget* window = GTK_WIDGET(
      g_object_new(GTK_TYPE_WINDOW, "accessible-role", GTK_ACCESSIBLE_ROLE_DIALOG, nullptr));
  state->window = GTK_WINDOW(window);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_accessible_update_property(GTK_ACCESSIBLE(window), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                 spec.message.c_str(), -1);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, -1);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_widget_set_margin_top(box, 24);
  gtk_widget_set_margin_bottom(box, 18);
  gtk_widget_set_margin_start(box, 24);
  gtk_widget_set_margin_end(box, 24);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  const char* icon = spec.kind == DialogKind::Error     ? "dialog-error"
                     : spec.kind == DialogKind::Warning ? "dialog-warning"
                                                        : "dialog-information";
  GtkWidget* image = gtk_image_new_from_icon_name(icon);
  gtk_image_set_pixel_size(GTK_IMAGE(image), 48);
  gtk_widget_set_valign(image, GTK_ALIGN_START);
  gtk_box_append(GTK_BOX(row), image);
  GtkWidget* label = gtk_label_new(spec.message.c_str());
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_box_append(GTK_BOX(row), label);
  gtk_box_append(GTK_BOX(box), row);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(buttons, GTK_ALIGN_END);
  // Without a decline label the dialog only tells: its one button closes it.
  GtkWidget* decline =
      spec.decline_label.empty() ? nullptr : gtk_button_new_with_label(spec.decline_label.c_str());
  GtkWidget* accept = gtk_button_new_with_label(spec.accept_label.c_str());
  GtkWidget* default_button = spec.decline_is_default && decline != nullptr ? decline : accept;
  if (default_button == accept && decline != nullptr) {
    gtk_widget_add_css_class(accept, "suggested-action");
  }
  if (decline != nullptr) gtk_box_append(GTK_BOX(buttons), decline);
  gtk_box_append(GTK_BOX(buttons), accept);
  gtk_box_append(GTK_BOX(box), buttons);
  gtk_window_set_child(GTK_WINDOW(window), box);

  auto* keep = new std::shared_ptr<DialogState>(state);
  g_object_set_data_full(G_OBJECT(window), "orvel-dialog", keep,
                         [](gpointer p) { delete static_cast<std::shared_ptr<DialogState>*>(p); });
  g_signal_connect(accept, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                     (*static_cast<std::shared_ptr<DialogState>*>(p))->finish(true);
                   }),
                   keep);
  if (decline != nullptr) {
    g_signal_connect(decline, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                       (*static_cast<std::shared_ptr<DialogState>*>(p))->finish(false);
                     }),
                     keep);
  }
  // Any other way of closing it answers no.
  g_signal_connect(window, "close-request", G_CALLBACK(+[](GtkWindow* w, gpointer p) -> gboolean {
                     auto& s = *static_cast<std::shared_ptr<DialogState>*>(p);
                     s->window = nullptr;
                     s->finish(false);
                     (void)w;
                     return FALSE;
                   }),
                   keep);
  // Escape answers the second button, as on the desktop the dialog comes from.
  GtkEventController* keys = gtk_shortcut_controller_new();
  GtkShortcut* escape =
      gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                       gtk_callback_action_new(
                           +[](GtkWidget*, GVariant*, gpointer p) -> gboolean {
                             (*static_cast<std::shared_ptr<DialogState>*>(p))->finish(false);
                             return TRUE;
                           },
                           keep, nullptr));
  gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys), escape);
  gtk_widget_add_controller(window, keys);
  // Keys that would press a button are held back during the first second on screen, before
  // any widget sees them: the dialog takes the focus, and typing meant for the window must not
  // answer it.
  g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto& s = *static_cast<std::shared_ptr<DialogState>*>(p);
                     if (s->shown_at == 0) s->shown_at = g_get_monotonic_time();
                   }),
                   keep);
  GtkEventController* gate = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(gate, GTK_PHASE_CAPTURE);
  auto hold_back =
      +[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer p) -> gboolean {
    auto& s = *static_cast<std::shared_ptr<DialogState>*>(p);
    DialogKey key = DialogKey::kOther;
    switch (keyval) {
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
      case GDK_KEY_ISO_Enter:
      case GDK_KEY_space:
      case GDK_KEY_KP_Space:
        key = DialogKey::kActivate;
        break;
      case GDK_KEY_Escape:
        key = DialogKey::kCancel;
        break;
      default:
        break;
    }
    const gint64 shown_for = s->shown_at == 0 ? 0 : g_get_monotonic_time() - s->shown_at;
    return dialog_key_acts(key, std::chrono::milliseconds(shown_for / 1000)) ? FALSE : TRUE;
  };
  g_signal_connect(gate, "key-pressed", G_CALLBACK(hold_back), keep);
  gtk_widget_add_controller(window, gate);
  // Return chooses the default button (after the first second).
  gtk_window_set_default_widget(GTK_WINDOW(window), default_button);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(default_button);
}

}  // namespace

// For worker threads: blocks until the user answers. An empty result means that no answer was
// obtained, because of a call on the main thread or a requested exit, and is not the same as
// false.
std::optional<bool> show_message_dialog(AppCore& core, const MessageDialog& dialog) {
  if (core.on_main_thread()) {
    return std::nullopt;  // the caller would block the loop that shows the dialog
  }
  auto state = std::make_shared<DialogState>();
  // Shared because std::function needs a copyable callable and a promise can only be moved. It
  // also keeps the promise valid if the dialog is answered after this function has given up
  // waiting.
  auto promise = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = promise->get_future();
  state->answer = [promise](bool accepted) { promise->set_value(accepted); };
  MessageDialog spec = dialog;
  core.handle().run_on_main([spec, state] { build_dialog(spec, state); });
  // Waits in slices of 200 milliseconds, so that an exit requested while the dialog is unanswered
  // releases this thread soon after instead of leaving it blocked.
  while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (core.exit_requested) {
      return std::nullopt;
    }
  }
  return answer.get();
}

// Does not wait for the user, so the main thread may call it too. The answer runs there later,
// from finish; an empty function is allowed and simply not called.
void show_message_dialog_then(AppCore& core, const MessageDialog& dialog,
                              std::function<void(bool)> answer) {
  auto state = std::make_shared<DialogState>();
  state->answer = std::move(answer);
  // The task may run after the caller's description is gone, so it carries its own copy.
  MessageDialog spec = dialog;
  core.handle().run_on_main([spec, state] { build_dialog(spec, state); });
}

}  // namespace orvel
