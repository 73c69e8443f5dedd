// The project service: list, load, create and save packs in the workspace.
#include <cerrno>
#include <sys/stat.h>

#include "studio/app.h"
#include "studio/slug.h"
#include "tpack/file_io.h"
#include "tpack/path.h"

namespace studio {

tpack::Result<std::vector<ProjectEntry>> App::ListProjects() {
  std::vector<ProjectEntry> entries;
  auto names = tpack::ListDir(workDir);
  if (!names) {
    // No workspace yet: no packs. A workspace that is there but cannot be read,
    // or a file in its place, is an error, never an empty list.
    if (names.error().code() == std::errc::no_such_file_or_directory) return entries;
    return tpack::Fail(names.error());
  }
  for (const auto& name : *names) {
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

tpack::Result<tpack::Manifest> App::LoadProject(const std::string& id) {
  auto text = tpack::ReadFile(tpack::JoinPath({projectDir(slugify(id)), "manifest.json"}));
  if (!text) return tpack::Fail(text.error());
  return tpack::ParseManifest(*text);
}

tpack::Result<tpack::Manifest> App::NewProject(const std::string& id, const std::string& name) {
  const auto slug = slugify(id);
  if (slug.empty()) return tpack::Fail("id vacío");
  // An existing project of that slug is returned as it stands, never cleared.
  return tpack::EnsureWorkDir(projectDir(slug), slug, name.empty() ? slug : name, clock);
}

tpack::Result<tpack::Manifest> App::SaveProject(tpack::Manifest manifest) {
  if (manifest.ID.empty()) return tpack::Fail("falta id");
  const auto slug = slugify(manifest.ID);
  // An id made only of characters a slug drops would save into the workspace's
  // own top, where no list ever shows it.
  if (slug.empty()) return tpack::Fail("id vacío");
  manifest.ID = slug;
  if (manifest.Updater.URL.empty()) manifest.Updater = tpack::DefaultUpdater(slug);

  const auto dir = projectDir(slug);
  (void)tpack::MakeDirs(dir);  // a failure here is the write's failure below
  if (auto saved = tpack::SaveManifest(tpack::JoinPath({dir, "manifest.json"}), manifest, clock); !saved) {
    return tpack::Fail(saved.error());
  }
  return manifest;
}

}  // namespace studio
