// tavro-studio: the desktop studio. One App, one frameless window whose whole
// content is the page, and the agent bridge beside it. Reads no command line;
// the environment may move its data directory. Exits 0, also when the window
// cannot open (the reason then goes to standard error).
#include <cstdio>

#include "assets/embedded.h"
#include "bridge/bridge.h"
#include "shell/gtk/gtk_shell.h"
#include "studio/allocator.h"
#include "studio/app.h"
#include "studio/bindings.h"

namespace assets::icon {
const File* find(std::string_view path);
}  // namespace assets::icon

int main() {
  studio::keepLargeBuffersForReuse();
  studio::App app;
  bridge::install(app);
  const studio::Bindings bindings(app);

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

  shell::Hooks hooks;
  hooks.startup = [&app](shell::Context context) { app.startup(context); };
  hooks.shutdown = [&app](shell::Context context) { app.shutdown(context); };
  hooks.call = [&bindings](std::string_view name, std::string_view arguments) { return bindings.call(name, arguments); };
  hooks.operations = studio::Bindings::names();

  if (auto ran = shell::gtk::run(settings, hooks); !ran) {
    std::fprintf(stderr, "Error: %s\n", ran.error().text().c_str());
  }
  return 0;
}
