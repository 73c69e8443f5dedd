#include "tpack/feed.h"

namespace tpack {

VersionManifest BuildVersionManifest(const Manifest& manifest, std::string_view url, std::string_view sha256,
                                     const Clock& clock) {
  return {manifest.PackVersion, manifest.Notes, FormatTimestamp(clock()), std::string(url), std::string(sha256)};
}

std::string EncodeVersionManifest(const VersionManifest& feed) {
  // A feed holds no raw member, so encoding cannot fail.
  return json::Marshal(feed, json::Style::kIndented).value();
}

}  // namespace tpack
