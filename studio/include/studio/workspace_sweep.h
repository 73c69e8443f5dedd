// What a process killed at work leaves in the workspace: the temporary folder
// of an import ("_import_…", up to the size of the archive) and the temporary
// files of writes (".NAME.tpack-tmp-…": a manifest, a feed, an archive being
// exported into a pack's exports folder).
//
// Each owner holds a lock on its folder or file for as long as it works
// (tpack/pack_lock.h, tpack/file_io.h), and the kernel lets go of it when the
// owner exits, however it ends. So what nobody holds is abandoned, whatever its
// age; only a moment after its creation, before its owner took the lock, is it
// spared (tpack::kAbandonedAfter).
#pragma once

#include <string>
#include <string_view>

namespace studio {

// A temporary import folder's name begins so.
inline constexpr std::string_view kImportPrefix = "_import_";
// Put before the name of one whose removal runs in the background, so that it
// is out of sight meanwhile.
inline constexpr std::string_view kRemovingPrefix = ".removing";

// Whether a name in the workspace is the studio's work in progress, never a
// pack of its own: an import's folder, one being removed (a replaced pack's,
// manifest and all), or a write's temporary file.
inline bool isWorkInProgress(std::string_view name) {
  return name.starts_with(kImportPrefix) || name.starts_with(kRemovingPrefix) ||
         (name.starts_with('.') && name.find(".tpack-tmp-") != std::string_view::npos);
}

// Removes what nobody holds among the workspace's temporary import folders
// (those being removed included) and
// the temporary files at the top of the workspace, of each pack and of each
// pack's exports folder. Anything it cannot remove is left for the next sweep;
// nothing is reported.
void sweepAbandonedWork(const std::string& workDir);

}  // namespace studio
