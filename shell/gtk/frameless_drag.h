// Moving and resizing a window that has no frame: a press on the view within a
// few pixels of its edge resizes the window from there, and the page's drag
// region moves it, starting from the press that the page says began a drag.
//
// The press's root coordinates and time come from GDK: the page's own are not
// X server time. Threads: main thread only.
#pragma once

#include <gtk/gtk.h>

namespace shell::gtk {

class FramelessDrag {
 public:
  // Watches the presses on `view`, which fills `window`. Both outlive this.
  void attach(GtkWindow* window, GtkWidget* view);

  // Moves the window with the pointer, from the last press of the primary
  // button; nothing after a press of another.
  void beginMove();

 private:
  struct Press {
    guint button = 0;
    gdouble xRoot = 0, yRoot = 0;
    guint32 time = 0;
  };

  static gboolean onPress(GtkWidget* widget, GdkEventButton* event, gpointer self);

  GtkWindow* window_ = nullptr;
  Press lastPress_;
};

}  // namespace shell::gtk
