#include "frameless_drag.h"

#include <optional>

namespace shell::gtk {
namespace {

// px of the window's edge that resize: narrow, since the page's scroll bar lies under the right one
constexpr int kResizeBorder = 4;

// The edge a press at (x, y) in a view of the given size resizes the window
// from; nothing for a press away from every edge.
std::optional<GdkWindowEdge> edgeUnder(gdouble x, gdouble y, int width, int height) {
  const bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  const bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
  if (!(left || right || top || bottom)) return std::nullopt;
  return top      ? (left    ? GDK_WINDOW_EDGE_NORTH_WEST
                     : right ? GDK_WINDOW_EDGE_NORTH_EAST
                             : GDK_WINDOW_EDGE_NORTH)
         : bottom ? (left    ? GDK_WINDOW_EDGE_SOUTH_WEST
                     : right ? GDK_WINDOW_EDGE_SOUTH_EAST
                             : GDK_WINDOW_EDGE_SOUTH)
         : left   ? GDK_WINDOW_EDGE_WEST
                  : GDK_WINDOW_EDGE_EAST;
}

}  // namespace

void FramelessDrag::attach(GtkWindow* window, GtkWidget* view) {
  window_ = window;
  g_signal_connect(view, "button-press-event", G_CALLBACK(&FramelessDrag::onPress), this);
}

gboolean FramelessDrag::onPress(GtkWidget* widget, GdkEventButton* event, gpointer self) {
  auto* drag = static_cast<FramelessDrag*>(self);
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  drag->lastPress_ = {event->button, event->x_root, event->y_root, event->time};
  if (event->button != GDK_BUTTON_PRIMARY || gtk_window_is_maximized(drag->window_)) return FALSE;
  GtkAllocation box;
  gtk_widget_get_allocation(widget, &box);
  const auto edge = edgeUnder(event->x, event->y, box.width, box.height);
  if (!edge) return FALSE;
  gtk_window_begin_resize_drag(drag->window_, *edge, static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

void FramelessDrag::beginMove() {
  if (lastPress_.button != GDK_BUTTON_PRIMARY) return;
  gtk_window_begin_move_drag(window_, static_cast<gint>(lastPress_.button), static_cast<gint>(lastPress_.xRoot),
                             static_cast<gint>(lastPress_.yRoot), lastPress_.time);
}

}  // namespace shell::gtk
