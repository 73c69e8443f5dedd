// The web host's HTTP routes: the page, and the shell's endpoints under /_shell/.
//
//   GET  /, /app.js, ...              the embedded page; index.html with the shell
//                                     adapter's script tag before the page's own
//   GET  /_shell/adapter.js           the adapter (webhost/js/shell_adapter.js)
//   POST /_shell/call/NAME            a bound call: JSON array in, {"ok":...} out
//   GET  /_shell/events?token=T       server-sent events: data: {"name":N,"data":D}
//   POST /_shell/dialogs              answers for the next dialogs
//   GET  /_shell/dialogs              {"queued":N}: how many answers wait
//   POST /_shell/upload?kind=K&name=N a file the browser's picker chose, for
//                                     the next call (uploads.h): K is "import"
//                                     or "icon", N the file's name; answers
//                                     {"upload":ID}
//   GET  /_shell/download?path=P&token=T  a file of a pack's exports folder,
//                                     as an attachment (pack_export.h)
//   GET  /_shell/log                  what the studio asked of its shell
//   GET  /_shell/icon?path=P&token=T  a pack's icon.png in the workspace, for
//                                     the page's icon address (pack_icon.h)
//
// Every request must name the host as 127.0.0.1:PORT or localhost:PORT, in its
// Host header or its absolute target (403 otherwise: a page elsewhere cannot
// reach us through a rebound name), and the
// /_shell/ endpoints need the run's token (401), compared in constant time.
//
// A call may carry what the page in a browser brings to its dialogs
// (WebShell::BrowserCall): "X-Shell-Upload: ID" hands it that upload, taken
// once and removed when the call returns; "X-Shell-Save: in-place" lets its
// save dialog answer in the studio's own place for the file, and the reply then
// says "X-Shell-Download: 1" when it did.
#pragma once

#include <cstdint>
#include <string>

#include "http/server.h"
#include "shell/call_runner.h"
#include "shell/window_settings.h"
#include "uploads.h"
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
  // What the page in a browser uploaded for its next calls. Kept by the host,
  // which outlives the server whose sessions hand uploads to it; what it still
  // holds at the end is removed with it.
  Uploads uploads{};
};

http::Action route(Host& host, const http::Request& request);

// index.html with the adapter's script placed before the page's first script.
std::string pageIndex();

}  // namespace webhost
