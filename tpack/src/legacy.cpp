/*
 * Converts a legacy pack's JSON into a Manifest, and a Manifest back into the launcher's pack
 * shape, which EncodeLauncherPack writes as indented JSON.
 */
#include "tpack/legacy.h"

namespace tpack {
namespace {

// An empty legacy list reads as absent: the manifest file leaves both out alike.
json::TextList presentOrAbsent(json::TextList list) {
  // A present but empty list becomes absent. An absent list stays absent, and a non-empty list
  // passes unchanged.
  if (list && list->empty()) return std::nullopt;
  return list;
}

}  // namespace

Result<Manifest> ImportLegacyJSON(std::string_view id, std::string_view bytes, const Clock& clock) {
  auto legacy = json::Unmarshal<LegacyPack>(bytes);
  if (!legacy) return Fail(legacy.error());

  auto manifest = NewManifest(id, legacy->DisplayName, clock);
  manifest.Description = legacy->Description;

  // A legacy pack without the flag counts as unprotected, unlike a new pack.
  const bool protectedByAuthor = legacy->IsProtectedByAuthor;
  // The single legacy flag sets the whole policy. A protected pack hides the mods UI, blocks pack
  // mod updates and forbids opening its folder, and an unprotected pack gets the opposite of each.
  manifest.Policy.IsProtectedByAuthor = protectedByAuthor;
  manifest.Policy.HideModsUI = protectedByAuthor;
  manifest.Policy.BlockPackModUpdates = protectedByAuthor;
  manifest.Policy.AllowOpenFolder = !protectedByAuthor;

  // Mods are taken only when present; otherwise the list keeps what NewManifest set.
  if (!legacy->Mods.absent()) manifest.Mods = legacy->Mods;
  manifest.Assets = presentOrAbsent(std::move(legacy->Assets));
  manifest.InheritsFrom = presentOrAbsent(std::move(legacy->InheritsFrom));
  manifest.ExcludeMods = presentOrAbsent(std::move(legacy->ExcludeMods));
  return manifest;
}

LauncherPack Manifest::ToLauncherPackShape() const {
  const Manifest& m = *this;
  LauncherPack pack;
  pack.Assets = m.Assets;
  pack.Description = m.Description;
  pack.DisplayName = m.DisplayName;
  pack.ExcludeMods = m.ExcludeMods;
  pack.InheritsFrom = m.InheritsFrom;
  // Every pack written this way is marked not experimental.
  pack.IsExperimental = false;
  pack.IsProtectedByAuthor = m.Policy.IsProtectedByAuthor;
  pack.Mods = m.Mods;
  // This aggregate initialisation is positional, so the order here must follow the order of the
  // Tpack type's fields.
  pack.Tpack = {m.Author, m.Copyright, m.Format,      m.FormatVersion, m.GameVersion, m.Icon,
                m.Loader, m.Notes,     m.PackVersion, m.Policy,        m.Updater};
  return pack;
}

Result<std::string> EncodeLauncherPack(const LauncherPack& pack) { return json::Marshal(pack, json::Style::kIndented); }

}  // namespace tpack
