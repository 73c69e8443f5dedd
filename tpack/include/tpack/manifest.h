// The pack manifest: the record that describes a pack, and its file manifest.json.
//
// The library validates nothing: ids, names, versions and URLs are kept as given.
// `Mods` and `Repositories` are carried as raw JSON and never looked into. The
// three text lists distinguish absent, empty and filled. Reading applies no
// default of a new pack: a file without "policy" gives all flags false and both
// lists absent.
//
// Errors are those of the file system and of the JSON layer, unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tpack/clock.h"
#include "tpack/error.h"
#include "tpack/json.h"

namespace tpack {

inline constexpr std::string_view kFormatName = "tpack";
inline constexpr std::int64_t kFormatVersion = 1;

struct LauncherPack;  // tpack/legacy.h

struct Policy {
  bool IsProtectedByAuthor = false;
  bool AllowModAutoUpdates = false;
  bool BlockPackModUpdates = false;
  bool AllowOpenFolder = false;
  json::TextList DefaultResourcePacks;
  json::TextList DefaultShaderPacks;
  bool HideModsUI = false;
  friend bool operator==(const Policy&, const Policy&) = default;
};

struct Updater {
  std::string URL;
  std::string Channel;
  friend bool operator==(const Updater&, const Updater&) = default;
};

struct Manifest {
  std::string Format;
  std::int64_t FormatVersion = 0;
  std::string ID;
  std::string DisplayName;
  std::string Description;
  std::string Author;
  std::string Copyright;
  std::string Icon;
  std::string GameVersion;
  std::string Loader;
  std::string PackVersion;
  std::string CreatedAt;
  std::string UpdatedAt;
  ::tpack::Policy Policy;
  ::tpack::Updater Updater;
  json::RawJSON Mods;
  json::RawJSON Repositories;
  json::TextList Assets;
  json::TextList InheritsFrom;
  json::TextList ExcludeMods;
  std::string Notes;

  // The manifest in the launcher's legacy shape (tpack/legacy.h); read only.
  LauncherPack ToLauncherPackShape() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The host of the default feed and download URLs, fixed when the library is built.
std::string_view PublisherHost();

// "https://HOST/dl/tavro/modpacks/{id}/version.json" with every "{id}" replaced by
// the id exactly as given (not slugged, not escaped; empty stays empty).
std::string DefaultFeedURL(std::string_view id);

Policy DefaultPolicy();
Updater DefaultUpdater(std::string_view id);

// A new pack's manifest: built, not stored. Both timestamps come from one reading.
Manifest NewManifest(std::string_view id, std::string_view displayName, const Clock& clock = SystemClock());

// The manifest.json text of the record, exactly as the file holds it. Fails only
// when a raw member is not one valid JSON value.
Result<std::string> EncodeManifest(const Manifest& manifest);

// A record read from manifest.json text by the reading rules; no defaults.
Result<Manifest> ParseManifest(std::string_view text);

// Stamps `manifest.UpdatedAt` (the change stays in the caller's record whatever
// follows), then replaces the file whole through a temporary file and a rename
// (WriteFile): a reader or a failed write never leaves it half-written. A new
// file gets mode 0644. The directory must exist. When encoding fails the file is
// not touched.
Status SaveManifest(const std::string& path, Manifest& manifest, const Clock& clock = SystemClock());

// The manifest of the project directory `dir`, made and saved with `NewManifest`
// when "manifest.json" there cannot be stat'ed, else read as it stands (the id and
// name arguments then go unused and nothing is written). Creates `dir` first.
Result<Manifest> EnsureWorkDir(const std::string& dir, std::string_view id, std::string_view displayName,
                               const Clock& clock = SystemClock());

}  // namespace tpack

template <>
struct tpack::json::Schema<tpack::Policy> {
  using P = tpack::Policy;
  static constexpr auto members = std::tuple{
      field("is_protected_by_author", &P::IsProtectedByAuthor),
      field("allow_mod_auto_updates", &P::AllowModAutoUpdates),
      field("block_pack_mod_updates", &P::BlockPackModUpdates),
      field("allow_open_folder", &P::AllowOpenFolder),
      field("default_resource_packs", &P::DefaultResourcePacks),
      field("default_shader_packs", &P::DefaultShaderPacks),
      field("hide_mods_ui", &P::HideModsUI),
  };
};

template <>
struct tpack::json::Schema<tpack::Updater> {
  using U = tpack::Updater;
  static constexpr auto members = std::tuple{field("url", &U::URL), field("channel", &U::Channel)};
};

template <>
struct tpack::json::Schema<tpack::Manifest> {
  using M = tpack::Manifest;
  static constexpr auto members = std::tuple{
      field("format", &M::Format),
      field("format_version", &M::FormatVersion),
      field("id", &M::ID),
      field("display_name", &M::DisplayName),
      field("description", &M::Description),
      field("author", &M::Author),
      field("copyright", &M::Copyright),
      field("icon", &M::Icon),
      field("game_version", &M::GameVersion),
      field("loader", &M::Loader),
      field("pack_version", &M::PackVersion),
      field("created_at", &M::CreatedAt),
      field("updated_at", &M::UpdatedAt),
      field("policy", &M::Policy),
      field("updater", &M::Updater),
      field("mods", &M::Mods),
      field("repositories", &M::Repositories),
      field("assets", &M::Assets, Omit::kWhenEmpty),
      field("inherits_from", &M::InheritsFrom, Omit::kWhenEmpty),
      field("exclude_mods", &M::ExcludeMods, Omit::kWhenEmpty),
      field("notes", &M::Notes, Omit::kWhenEmpty),
  };
};
