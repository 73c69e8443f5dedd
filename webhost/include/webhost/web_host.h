// The web host's run, as shell::gtk::run is the window's: the studio reached
// through the same hooks, its page served to a browser instead of a web view.
#pragma once

#include <cstdint>

#include "shell/window_settings.h"
#include "tpack/error.h"

namespace webhost {

struct HostSettings {
  std::uint16_t port = 0;  // 0: any free port
};

// Serves the page and the shell's routes (routes.h) on 127.0.0.1, calls
// startup on a thread of its own, prints the page's address with this run's
// token once startup has returned, and runs until SIGINT, SIGTERM or Quit;
// then stops accepting, calls beginShutdown, waits for every bound call to
// return, calls shutdown and returns. An error when it cannot listen or has no
// token. Blocks SIGINT and SIGTERM in the calling thread and every thread it
// starts: call it before starting any other.
tpack::Status run(const HostSettings& settings, const shell::Hooks& hooks);

}  // namespace webhost
