/* The floor of the studio's window stack: a GTK 3 window of the studio's size
 * holding a WebKitGTK web view that shows an empty page, and nothing else.
 * bench/window.py builds it with cc and pkg-config, then times its first paint
 * and weighs its memory beside tavro-studio's. It runs until killed or closed. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "minimal window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>empty</title>", NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
