// What a mod jar says about itself: its loader, id, name and version from its
// own metadata, and the file's size and digests as a mod entry records them.
//
// The metadata files are looked for in this order, the first one present
// deciding the loader: META-INF/neoforge.mods.toml ("neoforge"),
// META-INF/mods.toml ("forge"), fabric.mod.json ("fabric"). Of a TOML file the
// first [[mods]] table counts; a version of "${file.jarVersion}" is taken from
// the Implementation-Version of META-INF/MANIFEST.MF, as the loaders do.
//
// The jar is opened once, and must be a regular file (a fifo or a device is
// refused without waiting on it); its metadata and digests are read through
// that one descriptor.
//
// Errors are one Spanish line naming the file: not a regular file, not a ZIP,
// no metadata, a metadata file that does not parse, or a mods.toml that nests
// its keys and tables deeper than 64 levels (toml++ would follow them by
// recursion to the end of the stack).
#pragma once

#include <cstdint>
#include <string>

#include "tpack/error.h"

namespace agent {

struct JarInfo {
  std::string filename;  // the path's final element
  std::int64_t size = 0;
  std::string sha1;
  std::string sha512;
  std::string loader;
  std::string modId;
  std::string displayName;
  std::string version;
};

tpack::Result<JarInfo> inspectJar(const std::string& path);

}  // namespace agent
