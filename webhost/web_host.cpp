#include "webhost/web_host.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "http/server.h"
#include "routes.h"
#include "shell/call_runner.h"
#include "token/random_token.h"
#include "web_shell.h"

namespace webhost {
namespace {

// How long the page's connections have to close or finish their requests once
// the studio has shut down.
constexpr std::chrono::seconds kStopGrace{2};

}  // namespace

tpack::Status run(const HostSettings& settings, const shell::Hooks& hooks) {
  // Every thread started from here on inherits the blocked signals; this one
  // alone waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  WebShell shell([] { ::kill(::getpid(), SIGTERM); });
  shell::CallRunner calls;
  auto token = token::randomToken();
  if (!token) return tpack::Fail(token.error());
  Host host{hooks, shell, calls, *token};
  auto server = http::Server::listen(settings.port, [&host](const http::Request& r) { return route(host, r); });
  if (!server) return tpack::Fail(server.error());
  host.port = (*server)->port();

  // As in the window: startup on a thread of its own while the page may already
  // load; the binding table holds calls until it has returned. The address is
  // printed once startup is done, so that whoever reads it finds the workspace
  // and the lock file in place.
  std::thread startup([&] { hooks.startup(&shell); });
  (*server)->start();
  startup.join();
  std::printf("http://127.0.0.1:%u/#%s\n", static_cast<unsigned>(host.port), host.token.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  // Nothing new starts; exports and imports under way are cancelled, and every
  // call is waited for before the studio shuts down under it. The page's
  // connections meanwhile close, or finish their requests.
  (*server)->beginShutdown();
  calls.close([&hooks] {
    if (hooks.beginShutdown) hooks.beginShutdown();
  });
  hooks.shutdown(&shell);
  (*server)->shutdown(kStopGrace);
  return {};
}

}  // namespace webhost
