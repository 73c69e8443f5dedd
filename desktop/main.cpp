// tavro-studio: the desktop studio. One App, one frameless window whose whole
// content is the page, and the agent bridge beside it. Of its command line it
// reads only --help and --version, which answer without opening the window;
// every other argument is ignored. The environment may move its data directory.
// Exits 0, also when the window cannot open (the reason then goes to standard
// error).
#include <cstdio>
#include <string_view>

#include "assets/icon_assets.h"
#include "bridge/bridge.h"
#include "process/allocator.h"
#include "shell/gtk/gtk_shell.h"
#include "studio/app.h"
#include "studio/shell_hooks.h"
#include "studio/version.h"

namespace {

constexpr std::string_view kHelp =
    "usage: tavro-studio [--help | --version]\n"
    "\n"
    "Opens the Tavro Studio window, the editor of the mod packs in the workspace.\n"
    "Any other argument is ignored.\n"
    "\n"
    "Options:\n"
    "  -h, --help    print this help\n"
    "  --version     print the version\n"
    "\n"
    "Environment:\n"
    "  TAVROSTUDIO_DIR, TAVROMODPACK_DIR   the data directory, which holds the\n"
    "                                      workspace and studio.lock\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (studio::answerHelpOrVersion(argv[i], "tavro-studio", kHelp)) return 0;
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
