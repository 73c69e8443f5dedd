// tavro-studio: the desktop studio. One App, one frameless window whose whole
// content is the page, and the agent bridge beside it. Of its command line it
// reads only --help and --version, which answer without opening the window;
// every other argument is ignored. The environment may move its data directory.
// Exits 0, also when the window cannot open (the reason then goes to standard
// error).
//
// One studio per data directory (studio/single_instance.h): when one already
// runs there, this start opens no window. It brings the running window forward,
// or prints the address of the web host that holds the directory, and ends.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "assets/icon_assets.h"
#include "bridge/bridge.h"
#include "process/allocator.h"
#include "shell/gtk/gtk_shell.h"
#include "studio/app.h"
#include "studio/data_dir.h"
#include "studio/shell_hooks.h"
#include "studio/single_instance.h"
#include "studio/version.h"

namespace {

constexpr std::string_view kHelp =
    "usage: tavro-studio [--help | --version]\n"
    "\n"
    "Opens the Tavro Studio window, the editor of the mod packs in the workspace.\n"
    "Any other argument is ignored.\n"
    "\n"
    "When a studio already runs on the data directory, its window is brought\n"
    "forward instead (or, for tavro-studio-web, its address is printed).\n"
    "\n"
    "Options:\n"
    "  -h, --help    print this help\n"
    "  --version     print the version\n"
    "\n"
    "Environment:\n"
    "  TAVROSTUDIO_DIR, TAVROMODPACK_DIR   the data directory, which holds the\n"
    "                                      workspace and studio.lock\n";

// How long a start waits for the studio that holds the data directory to
// answer: one that is itself starting writes studio.lock within moments.
constexpr std::chrono::seconds kFindRunningStudio{10};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (studio::answerHelpOrVersion(argv[i], "tavro-studio", kHelp)) return 0;
  }

  // Held until the program ends, window and shutdown included.
  auto start = studio::claimOrReach(studio::dataDir(), /*present=*/true, kFindRunningStudio);
  if (!start) {
    std::fprintf(stderr, "Error: %s\n", start.error().text().c_str());
    return 0;
  }
  if (!start->claim) {
    if (!start->running.Address.empty()) std::printf("%s\n", start->running.Address.c_str());
    return 0;
  }

  process::keepLargeBuffersForReuse();
  studio::App app;
  app.followWorkspace = true;
  bridge::install(app);

  shell::WindowSettings settings;
  settings.title = "Tavro Studio";
  settings.width = 1100;
  settings.height = 760;
  settings.minWidth = 880;
  settings.minHeight = 560;
  settings.frameless = true;
  settings.background = {10, 10, 12, 1};  // alpha 1 of 255: the page paints over it at once
  if (const auto* icon = assets::icon::find("tavro-studio.png")) settings.iconPng = icon->bytes;
  settings.programName = "tavro-studio";

  if (auto ran = shell::gtk::run(settings, studio::shellHooks(app)); !ran) {
    std::fprintf(stderr, "Error: %s\n", ran.error().text().c_str());
  }
  return 0;
}
