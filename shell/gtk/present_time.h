// The time a request to bring the window forward carries.
//
// The user asked for it by starting the studio again, but that start reaches
// this process without an input event of its own, and a window manager that
// prevents focus stealing lets a request older than the user's last input
// elsewhere only flash the taskbar. On X11 the server's current time stands
// for the start; elsewhere GDK's "current time".
//
// A file of its own: the X11 headers define macros (Status, None) that other
// headers of the studio use as names.
#pragma once

#include <gtk/gtk.h>

namespace shell::gtk {

guint32 presentTime(GtkWindow* window);

}  // namespace shell::gtk
