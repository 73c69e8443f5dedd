// The desktop shell: one frameless GTK 3 window whose whole content is the page
// in a WebKitGTK web view. This folder is the only place that includes GTK or
// WebKit headers.
//
// Threads: every GTK, WebKit and JavaScriptCore object is touched on the main
// thread only. Bound calls run on threads of their own; their results, the
// studio's events and its dialogs reach the main thread through one queue, so
// they keep the order in which they were sent.
#pragma once

#include "shell/window_settings.h"
#include "tpack/error.h"

namespace shell::gtk {

// Opens the window, loads the page, calls startup on a thread of its own and
// runs until the window closes (the close button, Quit, SIGTERM or SIGINT);
// then hides the window, answers open dialogs as cancelled, calls
// beginShutdown, waits for every bound call to return, calls shutdown and
// returns. An error when GTK cannot start (no display).
tpack::Status run(const WindowSettings& settings, const Hooks& hooks);

}  // namespace shell::gtk
