#pragma once

// The tray item the program exports on the session bus (see the source): the interfaces of
// the item and of its menu, as they are exported.

#include "platform/gtk/dbus_interface.h"

namespace orvel {

class TrayItemHost;

const DbusInterface<TrayItemHost>& tray_item_interface();
const DbusInterface<TrayItemHost>& tray_menu_interface();

}  // namespace orvel
