// The launcher's legacy pack JSON, in both directions (Manifest's
// ToLauncherPackShape gives the way back).
//
// A legacy pack object ("displayName", "description", "isProtectedByAuthor",
// "mods", "assets", "inheritsFrom", "excludeMods", all optional) carries no id:
// the caller supplies it. ImportLegacyJSON fails only with the JSON reader's
// error, unchanged. ToLauncherPackShape cannot fail.
#pragma once

#include <string>
#include <string_view>

#include "tpack/clock.h"
#include "tpack/error.h"
#include "tpack/json.h"
#include "tpack/manifest.h"

namespace tpack {

// One legacy pack object as read. "isExperimental" is read and not used.
struct LegacyPack {
  std::string DisplayName;
  std::string Description;
  bool IsProtectedByAuthor = false;
  bool IsExperimental = false;
  json::RawJSON Mods;
  json::TextList Assets;
  json::TextList InheritsFrom;
  json::TextList ExcludeMods;
};

// The members the launcher's shape lacks, gathered under its "tpack" key.
struct LauncherPackExtras {
  std::string Author;
  std::string Copyright;
  std::string Format;
  std::int64_t FormatVersion = 0;
  std::string GameVersion;
  std::string Icon;
  std::string Loader;
  std::string Notes;  // written also when empty
  std::string PackVersion;
  ::tpack::Policy Policy;
  ::tpack::Updater Updater;
  friend bool operator==(const LauncherPackExtras&, const LauncherPackExtras&) = default;
};

// The launcher's pack shape. Members are declared (and so written) in byte order
// of their keys, as a map's keys are; lists are null when absent, never left out.
struct LauncherPack {
  json::TextList Assets;
  std::string Description;
  std::string DisplayName;
  json::TextList ExcludeMods;
  json::TextList InheritsFrom;
  bool IsExperimental = false;  // always false
  bool IsProtectedByAuthor = false;
  json::RawJSON Mods;  // null when absent
  LauncherPackExtras Tpack;
  friend bool operator==(const LauncherPack&, const LauncherPack&) = default;
};

// A new pack (every default of NewManifest for `id`, unchanged) taking the legacy
// object's name, description and lists; "isProtectedByAuthor" (false when absent)
// sets protection, hidden mods UI and blocked mod updates, and its opposite
// allows the profile folder; a "mods" member, whatever its value, replaces "[]".
// The bytes null read as an empty object.
Result<Manifest> ImportLegacyJSON(std::string_view id, std::string_view bytes, const Clock& clock = SystemClock());

// The shape as the launcher's JSON: two-space indented, keys sorted. Fails only
// for raw mods that are not one valid JSON value.
Result<std::string> EncodeLauncherPack(const LauncherPack& pack);

}  // namespace tpack

template <>
struct tpack::json::Schema<tpack::LegacyPack> {
  using L = tpack::LegacyPack;
  static constexpr auto members = std::tuple{
      field("displayName", &L::DisplayName),
      field("description", &L::Description),
      field("isProtectedByAuthor", &L::IsProtectedByAuthor),
      field("isExperimental", &L::IsExperimental),
      field("mods", &L::Mods),
      field("assets", &L::Assets),
      field("inheritsFrom", &L::InheritsFrom),
      field("excludeMods", &L::ExcludeMods),
  };
};

template <>
struct tpack::json::Schema<tpack::LauncherPackExtras> {
  using E = tpack::LauncherPackExtras;
  static constexpr auto members = std::tuple{
      field("author", &E::Author),
      field("copyright", &E::Copyright),
      field("format", &E::Format),
      field("format_version", &E::FormatVersion),
      field("game_version", &E::GameVersion),
      field("icon", &E::Icon),
      field("loader", &E::Loader),
      field("notes", &E::Notes),
      field("pack_version", &E::PackVersion),
      field("policy", &E::Policy),
      field("updater", &E::Updater),
  };
};

template <>
struct tpack::json::Schema<tpack::LauncherPack> {
  using P = tpack::LauncherPack;
  static constexpr auto members = std::tuple{
      field("assets", &P::Assets),
      field("description", &P::Description),
      field("displayName", &P::DisplayName),
      field("excludeMods", &P::ExcludeMods),
      field("inheritsFrom", &P::InheritsFrom),
      field("isExperimental", &P::IsExperimental),
      field("isProtectedByAuthor", &P::IsProtectedByAuthor),
      field("mods", &P::Mods),
      field("tpack", &P::Tpack),
  };
};
