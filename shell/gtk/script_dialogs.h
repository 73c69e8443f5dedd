// The page's alert, confirm and prompt, answered by dialogs of the window,
// titled as the window and in the studio's language, rather than by WebKit's
// own, which are titled with the page's address and speak English.
//
// Threads: main thread only, as every GTK and WebKit call of the shell.
#pragma once

#include <gtk/gtk.h>
#include <string>
#include <webkit2/webkit2.h>

namespace shell::gtk {

// From now on the view's script dialogs open over `parent`, titled `title`.
// The page's script waits meanwhile, as it would for WebKit's: prompt() returns
// the entry's text, or null when cancelled (the button, Escape, or closing the
// dialog). A dialog still open when the window closes goes with it, and its
// script gets the cancel. `parent` outlives the view.
void answerScriptDialogs(WebKitWebView* view, GtkWindow* parent, std::string title);

}  // namespace shell::gtk
