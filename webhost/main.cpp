// tavro-studio-web: the studio without a window. It runs the same App as the
// desktop program (workspace, agent bridge, lock file) and serves the page and
// its operations to any browser on 127.0.0.1, for browser tests and for work on
// the page. Once it accepts connections it prints one line, the page's address
// with this run's token after "#". SIGINT, SIGTERM or the Quit operation end
// it, through the studio's shutdown: an export or import under way is
// cancelled, every call waited for; the exit status is then 0.
//
// One studio per data directory (studio/single_instance.h): when a window or
// another web host already runs there, it says so in one line on standard
// error and exits 1, having printed the running web host's address first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "process/allocator.h"
#include "studio/app.h"
#include "studio/data_dir.h"
#include "studio/shell_hooks.h"
#include "studio/single_instance.h"
#include "studio/version.h"
#include "webhost/web_host.h"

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
    "  --version     print the version\n"
    "\n"
    "Exits 1 when a studio already runs on the data directory; when that studio\n"
    "is another tavro-studio-web, its address is printed.\n";
// How long a start waits for the studio that holds the data directory to
// answer: one that is itself starting writes studio.lock within moments.
constexpr std::chrono::seconds kFindRunningStudio{10};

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

  // Held until the program ends, shutdown included.
  const auto dir = studio::dataDir();
  auto start = studio::claimOrReach(dir, /*present=*/false, kFindRunningStudio);
  if (!start) return fail(start.error().text());
  if (!start->claim) {
    if (start->running.Address.empty()) {
      return fail("la ventana de Tavro Studio ya tiene abierto " + dir + "; cerrala o usá otro TAVROSTUDIO_DIR");
    }
    std::printf("%s\n", start->running.Address.c_str());
    std::fflush(stdout);
    return fail("otro tavro-studio-web ya sirve " + dir + " en esa dirección");
  }

  studio::App app;
  app.followWorkspace = true;
  bridge::install(app);
  if (auto ran = webhost::run({.port = port}, studio::shellHooks(app)); !ran) return fail(ran.error().text());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  process::keepLargeBuffersForReuse();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  }
}
