// The update feed, version.json: what the launcher polls to learn of a pack's
// current version, its notes, and where and with which digest to download it.
#pragma once

#include <string>
#include <string_view>

#include "tpack/clock.h"
#include "tpack/error.h"
#include "tpack/json.h"
#include "tpack/manifest.h"

namespace tpack {

struct VersionManifest {
  std::string Version;
  std::string Notes;  // written also when empty
  std::string PubDate;
  std::string URL;
  std::string SHA256;  // left out of the file when empty
  friend bool operator==(const VersionManifest&, const VersionManifest&) = default;
};

// The feed announcing `manifest`'s pack version and notes, published now, with
// the URL and digest taken as given. Cannot fail; the manifest is not changed.
VersionManifest BuildVersionManifest(const Manifest& manifest, std::string_view url, std::string_view sha256,
                                     const Clock& clock = SystemClock());

// The version.json text of the record, exactly as the file holds it.
std::string EncodeVersionManifest(const VersionManifest& feed);

// The SHA-256 of the file's content as 64 lowercase hex digits. The file is
// streamed in fixed-size chunks, so memory stays constant whatever its size.
// Opening and reading errors come back unchanged.
Result<std::string> FileSHA256(const std::string& path);

}  // namespace tpack

template <>
struct tpack::json::Schema<tpack::VersionManifest> {
  using V = tpack::VersionManifest;
  static constexpr auto members = std::tuple{
      field("version", &V::Version),
      field("notes", &V::Notes),
      field("pub_date", &V::PubDate),
      field("url", &V::URL),
      field("sha256", &V::SHA256, Omit::kWhenEmpty),
  };
};
