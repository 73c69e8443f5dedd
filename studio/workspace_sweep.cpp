/*
 * Clears leftovers from the workspace: stray temporaries at its top, in each pack folder and in
 * its exports folder. It also removes import folders, including those renamed with the removing
 * prefix, once no import holds their lock and they are older than tpack::kAbandonedAfter.
 */
#include "studio/workspace_sweep.h"

#include <chrono>
#include <string_view>
#include <sys/stat.h>

#include "tpack/file_io.h"
#include "tpack/pack_lock.h"
#include "tpack/path.h"
#include "tree_walk.h"

namespace studio {

void sweepAbandonedWork(const std::string& workDir) {
  tpack::RemoveAbandonedTemporaries(workDir);
  auto names = tpack::ListDir(workDir);
  if (!names) return;
  for (const auto& name : *names) {
    const auto path = tpack::JoinPath({workDir, name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string_view bare = name;
    // A folder already marked for removal is still judged as the import it was.
    if (bare.starts_with(kRemovingPrefix)) bare.remove_prefix(kRemovingPrefix.size());
    if (!bare.starts_with(kImportPrefix)) {
      tpack::RemoveAbandonedTemporaries(path);
      tpack::RemoveAbandonedTemporaries(tpack::JoinPath({path, "exports"}));
      continue;
    }
    // Holding the new lock keeps an import from starting in this folder while it is removed.
    auto owner = tpack::PackLock::AcquireNew(path);
    if (!owner) continue;  // an import at work
    // The age is taken from the folder's own modification time.
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    if (age < tpack::kAbandonedAfter) continue;
    (void)removeTree(path);
  }
}

}  // namespace studio
