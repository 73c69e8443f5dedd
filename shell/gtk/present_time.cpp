/*
 * Returns the timestamp a present request carries: the X11 server's time when it can be read, else
 * GDK_CURRENT_TIME.
 */
#include "present_time.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace shell::gtk {

guint32 presentTime(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  // The surface is null before the window is realized, and a non-X11 surface fails the check.
  if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) return gdk_x11_get_server_time(surface);
#endif
  return GDK_CURRENT_TIME;
}

}  // namespace shell::gtk
