// Where the studio keeps everything: the per-user data directory.
//
// The first rule that applies gives it:
//   1. TAVROSTUDIO_DIR, when set and not empty, unchanged;
//   2. TAVROMODPACK_DIR, likewise;
//   3. "tavromodpack" (relative to the current directory) when there is no home
//      directory (HOME unset or empty), even when APPDATA is set;
//   4. APPDATA/tavro/tavromodpack, when APPDATA is set and not empty;
//   5. HOME/AppData/Roaming/tavro/tavromodpack.
// Environment values are used as they stand, never cleaned; joined paths are.
// The directory is neither checked nor created here, and nothing is cached: each
// call reads the environment anew.
#pragma once

#include <string>

namespace studio {

std::string dataDir();

}  // namespace studio
