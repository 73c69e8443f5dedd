// The web host's HTTP routes: the page, and the shell's endpoints under /_shell/.
//
//   GET  /, /app.js, ...              the embedded page; index.html with the shell
//                                     adapter's script tag before the page's own
//   GET  /_shell/adapter.js           the adapter (webhost/js/shell_adapter.js)
//   POST /_shell/call/NAME            a bound call: JSON array in, {"ok":...} out
//   GET  /_shell/events?token=T       server-sent events: data: {"name":N,"data":D}
//   POST /_shell/dialogs              answers for the next dialogs
//   GET  /_shell/log                  what the studio asked of its shell
//   GET  /_shell/icon?path=P&token=T  a pack's icon.png in the workspace, for
//                                     the page's icon address (pack_icon.h)
//
// Every request must name the host as 127.0.0.1:PORT or localhost:PORT, in its
// Host header or its absolute target (403 otherwise: a page elsewhere cannot
// reach us through a rebound name), and the
// /_shell/ endpoints need the run's token (401), compared in constant time.
#pragma once

#include <cstdint>
#include <string>

#include "http/server.h"
#include "shell/call_runner.h"
#include "shell/window_settings.h"
#include "web_shell.h"

namespace webhost {

struct Host {
  // The studio, reached as the window reaches it.
  const shell::Hooks& hooks;
  WebShell& shell;
  // Runs the bound calls and the icon reads, the work that reaches the studio:
  // the host waits for it before the studio shuts down.
  shell::CallRunner& calls;
  std::string token;
  std::uint16_t port = 0;
};

http::Action route(Host& host, const http::Request& request);

// index.html with the adapter's script placed before the page's first script.
std::string pageIndex();

}  // namespace webhost
