// The project service: list, load, create, save and change packs in the workspace.
#include <cerrno>
#include <sys/stat.h>

#include "manifest_merge.h"
#include "studio/slug.h"
#include "studio/workspace.h"
#include "studio/workspace_sweep.h"
#include "tpack/file_io.h"
#include "tpack/pack_lock.h"
#include "tpack/path.h"

namespace studio {

std::string Workspace::projectDir(std::string_view slug) const { return tpack::JoinPath({dir_, slug}); }

tpack::Result<std::vector<ProjectEntry>> Workspace::list() const {
  std::vector<ProjectEntry> entries;
  auto names = tpack::ListDir(dir_);
  if (!names) {
    // No workspace yet: no packs. A workspace that is there but cannot be read,
    // or a file in its place, is an error, never an empty list.
    if (names.error().code() == std::errc::no_such_file_or_directory) return entries;
    return tpack::Fail(names.error());
  }
  for (const auto& name : *names) {
    // A replaced pack's folder, on its way out in the background, still holds
    // its manifest; it is no pack the author may open.
    if (isWorkInProgress(name)) continue;
    // Only directories themselves: a link is not followed.
    const auto dir = projectDir(name);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto manifest = [&]() -> tpack::Result<tpack::Manifest> {
      auto text = tpack::ReadFile(tpack::JoinPath({dir, "manifest.json"}));
      if (!text) return tpack::Fail(text.error());
      return tpack::ParseManifest(*text);
    }();
    if (manifest) {
      entries.push_back({{"id", manifest->ID},
                         {"display_name", manifest->DisplayName},
                         {"pack_version", manifest->PackVersion},
                         {"author", manifest->Author},
                         {"loader", manifest->Loader}});
      // Only when the manifest names one, for the page's suggestions: the
      // entries of packs without one stay as they always were.
      if (!manifest->GameVersion.empty()) entries.back().emplace("game_version", manifest->GameVersion);
      continue;
    }
    // A folder without a manifest is no pack. One whose manifest is there but
    // cannot be read or decoded is a pack in trouble: it is listed by its
    // folder's name with the reason, so that nobody wonders where it went.
    const auto code = manifest.error().code();
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) continue;
    entries.push_back({{"id", name},
                       {"display_name", ""},
                       {"pack_version", ""},
                       {"author", ""},
                       {"loader", ""},
                       {"error", manifest.error().text()}});
  }
  return entries;
}

tpack::Result<tpack::Manifest> Workspace::load(std::string_view id) const {
  auto text = tpack::ReadFile(tpack::JoinPath({projectDir(slugify(id)), "manifest.json"}));
  if (!text) return tpack::Fail(text.error());
  return tpack::ParseManifest(*text);
}

tpack::Result<tpack::Manifest> Workspace::create(std::string_view id, std::string_view name) const {
  const auto slug = slugify(id);
  if (slug.empty()) return tpack::Fail("id vacío");
  // An existing project of that slug is returned as it stands, never cleared.
  return tpack::EnsureWorkDir(projectDir(slug), slug, name.empty() ? std::string_view(slug) : name, clock_);
}

tpack::Result<tpack::Manifest> Workspace::save(tpack::Manifest manifest, std::optional<tpack::Manifest> loaded) const {
  if (manifest.ID.empty()) return tpack::Fail("falta id");
  const auto slug = slugify(manifest.ID);
  // An id made only of characters a slug drops would save into the workspace's
  // own top, where no list ever shows it.
  if (slug.empty()) return tpack::Fail("id vacío");

  const auto dir = projectDir(slug);
  auto lock = tpack::PackLock::Acquire(dir, {}, /*create=*/true);
  if (!lock) return tpack::Fail(lock.error());
  // Merged only over the pack the form was loaded from: a form whose id now
  // names another folder saves there whole, as it always has.
  if (loaded && slugify(loaded->ID) == slug) {
    if (auto current = load(slug)) {
      manifest = mergeEdits(std::move(*loaded), std::move(manifest), std::move(*current));
    }
  }
  manifest.ID = slug;
  return saveLocked(std::move(manifest), dir);
}

tpack::Result<tpack::Manifest> Workspace::saveLocked(tpack::Manifest manifest, const std::string& dir) const {
  if (manifest.Updater.URL.empty()) manifest.Updater = tpack::DefaultUpdater(manifest.ID);
  if (auto saved = tpack::SaveManifest(tpack::JoinPath({dir, "manifest.json"}), manifest, clock_); !saved) {
    return tpack::Fail(saved.error());
  }
  return manifest;
}

tpack::Result<tpack::Manifest> Workspace::loadForChange(const std::string& slug) const {
  auto manifest = load(slug);
  if (!manifest && manifest.error().code() == std::errc::no_such_file_or_directory) {
    return tpack::Fail("no existe el pack " + slug);
  }
  if (!manifest) return tpack::Fail(tpack::Error::Wrap("el manifest de " + slug + " no se lee", manifest.error()));
  // Saved, a manifest goes to the folder of its own id: one whose id names
  // another folder would leave this pack as it was and write over that one.
  if (slugify(manifest->ID) != slug) {
    return tpack::Fail("el manifest de " + slug + " tiene el id \"" + manifest->ID +
                       "\", y el studio lo guardaría en otra carpeta; corrige su id antes");
  }
  return manifest;
}

tpack::Result<tpack::Manifest> Workspace::change(const std::string& slug,
                                                 const std::function<tpack::Status(tpack::Manifest&)>& edit,
                                                 std::stop_token stop) const {
  const auto dir = projectDir(slug);
  // The wait for the lock ends with a cancel, as an export or an import does.
  auto lock = tpack::PackLock::Acquire(dir, std::move(stop));
  if (!lock && lock.error().code() == std::errc::no_such_file_or_directory) {
    return tpack::Fail("no existe el pack " + slug);
  }
  if (!lock) return tpack::Fail(lock.error());
  auto manifest = loadForChange(slug);
  if (!manifest) return tpack::Fail(manifest.error());
  if (auto changed = edit(*manifest); !changed) return tpack::Fail(changed.error());
  if (slugify(manifest->ID) != slug) return tpack::Fail("el id de " + slug + " no puede cambiar aquí");
  manifest->ID = slug;
  auto saved = saveLocked(std::move(*manifest), dir);
  if (!saved) return tpack::Fail(tpack::Error::Wrap("guardar el pack", saved.error()));
  return saved;
}

}  // namespace studio
