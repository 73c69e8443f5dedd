// tavro-studio-web: the studio without a window. It runs the same App as the
// desktop program (workspace, agent bridge, lock file) and serves the page and
// its operations to any browser on 127.0.0.1, for browser tests and for work on
// the page. Once it accepts connections it prints one line, the page's address
// with this run's token after "#". SIGINT, SIGTERM or the Quit operation end
// it, through the studio's shutdown, within 2 seconds; the exit status is then 0.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "bridge/bridge.h"
#include "http/server.h"
#include "shell/call_runner.h"
#include "studio/allocator.h"
#include "studio/app.h"
#include "studio/version.h"
#include "webhost/routes.h"
#include "webhost/web_shell.h"

namespace {

constexpr std::string_view kUsage = "usage: tavro-studio-web [--port N]\n";
constexpr std::string_view kHelp =
    "usage: tavro-studio-web [--port N]\n"
    "\n"
    "The studio without a window: serves its page and operations on 127.0.0.1\n"
    "and prints the page's address. Ctrl+C, SIGTERM or the page's Quit stop it.\n"
    "\n"
    "Options:\n"
    "  --port N      listen on port N (0, the default: any free port)\n"
    "  -h, --help    print this help\n"
    "  --version     print the version\n";
// From the signal to the end of the process, at most (and a few milliseconds).
constexpr std::chrono::seconds kStopGrace{2};

int fail(std::string_view text) {
  std::fprintf(stderr, "tavro-studio-web: %.*s\n", static_cast<int>(text.size()), text.data());
  return 1;
}

int run(int argc, char** argv) {
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (studio::answerHelpOrVersion(arg, "tavro-studio-web", kHelp)) return 0;
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) return fail("--port wants a number from 0 to 65535");
      port = static_cast<std::uint16_t>(value);
      continue;
    }
    std::fputs(kUsage.data(), stderr);
    return 2;
  }

  // Every thread started from here on inherits the blocked signals; main alone
  // waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  studio::App app;
  bridge::install(app);
  webhost::WebShell shell([] { ::kill(::getpid(), SIGTERM); });

  auto token = bridge::randomToken();
  if (!token) return fail(token.error().text());
  shell::CallRunner calls;
  webhost::Host host{app, shell, calls, *token};
  auto server = http::Server::listen(port, [&host](const http::Request& r) { return webhost::route(host, r); });
  if (!server) return fail(server.error().text());
  host.port = (*server)->port();

  // As in the window: startup on a thread of its own while the page may already
  // load; the binding table holds calls until it has returned. The address is
  // printed once startup is done, so that whoever reads it finds the workspace
  // and the lock file in place.
  std::thread startup([&] { app.startup(&shell); });
  (*server)->start();
  startup.join();
  std::printf("http://127.0.0.1:%u/#%s\n", static_cast<unsigned>(host.port), host.token.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  // Nothing new starts; exports and imports under way are cancelled, and every
  // call is waited for before the studio shuts down under it. The page's
  // connections meanwhile close, or finish their requests, against one
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  (*server)->beginShutdown();
  calls.close([&app] { app.beginShutdown(); });
  app.shutdown(&shell);
  (*server)->shutdown(deadline);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  studio::keepLargeBuffersForReuse();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  }
}
