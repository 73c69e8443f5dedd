/*
 * Creates, encodes, parses, saves and loads a pack's manifest, kept as manifest.json in the pack
 * folder. NewManifest fills in fixed defaults and a feed URL built from the pack id, and takes its
 * timestamps from the supplied clock. SaveManifest stamps UpdatedAt and then writes indented JSON.
 * EnsureWorkDir holds the pack lock for its whole run, then either creates and saves a new
 * manifest or reads and parses the one already there.
 */
#include "tpack/manifest.h"

#include <cerrno>
#include <sys/stat.h>

#include "tpack/file_io.h"
#include "tpack/pack_lock.h"
#include "tpack/path.h"

namespace tpack {

std::string_view PublisherHost() { return TPACK_PUBLISHER_HOST; }

std::string DefaultFeedURL(std::string_view id) {
  std::string url = "https://" + std::string(PublisherHost()) + "/dl/tavro/modpacks/{id}/version.json";
  constexpr std::string_view kPlaceholder = "{id}";
  // The next search starts just past the inserted id, so an id that itself contains "{id}" is not
  // expanded again and the loop cannot run forever.
  for (auto at = url.find(kPlaceholder); at != std::string::npos; at = url.find(kPlaceholder, at + id.size())) {
    url.replace(at, kPlaceholder.size(), id);
  }
  return url;
}

Policy DefaultPolicy() {
  Policy policy;
  policy.IsProtectedByAuthor = true;
  policy.AllowModAutoUpdates = false;
  policy.BlockPackModUpdates = true;
  policy.AllowOpenFolder = false;
  policy.DefaultResourcePacks.emplace();
  policy.DefaultShaderPacks.emplace();
  policy.HideModsUI = true;
  return policy;
}

Updater DefaultUpdater(std::string_view id) { return {DefaultFeedURL(id), "stable"}; }

Manifest NewManifest(std::string_view id, std::string_view displayName, const Clock& clock) {
  // The clock is read once so that CreatedAt and UpdatedAt start out equal; SaveManifest later
  // overwrites UpdatedAt with a fresh reading.
  const auto now = FormatTimestamp(clock());
  Manifest m;
  m.Format = kFormatName;
  m.FormatVersion = kFormatVersion;
  m.ID = id;
  m.DisplayName = displayName;
  m.Icon = "icon.png";
  m.GameVersion = "1.21.1";
  m.Loader = "neoforge";
  m.PackVersion = "0.1.0";
  m.CreatedAt = now;
  m.UpdatedAt = now;
  m.Policy = DefaultPolicy();
  m.Updater = DefaultUpdater(id);
  // Mods and Repositories are kept as raw JSON text. They start as an empty array and an empty
  // object.
  m.Mods = json::RawJSON("[]");
  m.Repositories = json::RawJSON("{}");
  return m;
}

Result<std::string> EncodeManifest(const Manifest& manifest) { return json::Marshal(manifest, json::Style::kIndented); }

Result<Manifest> ParseManifest(std::string_view text) { return json::Unmarshal<Manifest>(text); }

// The manifest is taken by mutable reference because UpdatedAt changes in the caller's copy, even
// when encoding or writing then fails.
Status SaveManifest(const std::string& path, Manifest& manifest, const Clock& clock) {
  manifest.UpdatedAt = FormatTimestamp(clock());
  auto bytes = EncodeManifest(manifest);
  if (!bytes) return Fail(bytes.error());
  return WriteFile(path, *bytes, kWholeFileMode);
}

Result<Manifest> EnsureWorkDir(const std::string& dir, std::string_view id, std::string_view displayName,
                               const Clock& clock) {
  // Under the pack's lock, so that two programs making the same pack at once
  // make it once, and neither writes a fresh manifest over the other's edits.
  auto lock = PackLock::Acquire(dir, {}, /*create=*/true);
  if (!lock) return Fail(lock.error());

  const auto path = JoinPath({dir, "manifest.json"});
  struct stat st {};
  // When stat fails, the manifest counts as absent, and a new one is made and saved while the lock
  // is still held.
  if (::stat(path.c_str(), &st) != 0) {
    auto manifest = NewManifest(id, displayName, clock);
    if (auto saved = SaveManifest(path, manifest, clock); !saved) return Fail(saved.error());
    return manifest;
  }

  // The lock is released when it goes out of scope, which happens only after the read and parse
  // finish.
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return ParseManifest(*text);
}

}  // namespace tpack
