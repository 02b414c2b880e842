#include "main/app_menu.h"

#include <utility>

#include "main/start_at_login.h"

namespace orvel {

std::atomic<bool> quit_requested{false};

Result<Menu> build_app_menu(const AppHandle&, std::function<bool()> start_at_login_checked) {
  Menu menu;
  auto standard = [](StandardItem item) {
    MenuItem entry;
    entry.standard = item;
    return entry;
  };
  menu.submenus.push_back(Submenu{"Orvel",
                                  {MenuItem{.standard = std::nullopt,
                                            .id = kStartAtLoginId,
                                            .text = kStartAtLoginLabel,
                                            .shortcut = "",
                                            .checked = std::move(start_at_login_checked)},
                                   MenuItem{.standard = std::nullopt,
                                            .id = "print",
                                            .text = "Print\u2026",
                                            .shortcut = "CmdOrCtrl+P"},
                                   standard(StandardItem::Separator),
                                   MenuItem{.standard = std::nullopt,
                                            .id = "quit",
                                            .text = "Quit Orvel",
                                            .shortcut = "CmdOrCtrl+Q"}}});
  menu.submenus.push_back(
      Submenu{"Edit",
              {standard(StandardItem::Undo), standard(StandardItem::Redo),
               standard(StandardItem::Separator), standard(StandardItem::Cut),
               standard(StandardItem::Copy), standard(StandardItem::Paste),
               standard(StandardItem::SelectAll), standard(StandardItem::Separator),
               MenuItem{.standard = std::nullopt,
                        .id = "find",
                        .text = "Find\u2026",
                        .shortcut = "CmdOrCtrl+F"}}});
  menu.submenus.push_back(
      Submenu{"Window", {standard(StandardItem::Minimize), standard(StandardItem::CloseWindow)}});
  return menu;
}

void handle_menu_event(const AppHandle& app, const MenuEvent& event) {
  if (event.id == "quit") {
    quit_requested.store(true, std::memory_order_seq_cst);
    app.exit(0);
  } else if (event.id == "find" || event.id == "print") {
    std::optional<Window> window = app.get_window("main");
    if (!window) return;
    (void)(event.id == "find" ? window->find_in_page() : window->print());
  }
}

void handle_main_window_event(const Window& window, WindowEvent& event) {
  if (event.kind != WindowEventKind::CloseRequested) {
    return;
  }
  if (!quit_requested.load(std::memory_order_seq_cst)) {
    event.prevent_close = true;
    (void)window.hide();
  }
}

}  // namespace orvel
