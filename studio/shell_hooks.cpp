#include "studio/shell_hooks.h"

#include "bindings.h"

namespace studio {

shell::Hooks shellHooks(App& app) {
  shell::Hooks hooks;
  hooks.startup = [&app](shell::Context context) { app.startup(context); };
  hooks.beginShutdown = [&app] { app.beginShutdown(); };
  hooks.shutdown = [&app](shell::Context context) { app.shutdown(context); };
  hooks.call = [&app](std::string_view name, std::string_view arguments, std::string& out) {
    // The page shows an author what went wrong and what to do about it.
    return Bindings(app, Bindings::ForAuthor{}).callInto(name, arguments, out);
  };
  hooks.operations = Bindings::names();
  return hooks;
}

}  // namespace studio
