/*
 * Picks the studio's data folder: the first non-empty of TAVROSTUDIO_DIR and TAVROMODPACK_DIR,
 * else a path under APPDATA or HOME, or a relative "tavromodpack" when HOME is unset or empty.
 */
#include "studio/data_dir.h"

#include <cstdlib>
#include <string_view>

#include "tpack/path.h"

namespace studio {
namespace {

// The variable's value when it is set and not empty.
const char* nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string dataDir() {
  if (const char* dir = nonEmptyEnv("TAVROSTUDIO_DIR")) return dir;
  if (const char* dir = nonEmptyEnv("TAVROMODPACK_DIR")) return dir;
  const char* home = nonEmptyEnv("HOME");
  if (home == nullptr) return "tavromodpack";
  // APPDATA is consulted only once HOME is set.
  if (const char* appData = nonEmptyEnv("APPDATA")) return tpack::JoinPath({appData, "tavro", "tavromodpack"});
  return tpack::JoinPath({home, "AppData", "Roaming", "tavro", "tavromodpack"});
}

}  // namespace studio
