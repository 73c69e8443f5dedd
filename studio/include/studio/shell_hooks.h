// The hooks through which a shell runs the studio: the App's lifecycle and its
// binding table, the same for the window and the web host.
#pragma once

#include "shell/window_settings.h"
#include "studio/app.h"

namespace studio {

// The App must outlive the shell's run.
shell::Hooks shellHooks(App& app);

}  // namespace studio
