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
    // No workspace yet (or a path through a file, where none can be): no packs.
    const auto code = names.error().code();
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) return entries;
    return tpack::Fail(names.error());
  }
  for (const auto& name : *names) {
    // Only directories themselves: a link is not followed. A directory whose
    // manifest cannot be read or decoded is not a pack, for this call at least.
    const auto dir = projectDir(name);
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto text = tpack::ReadFile(tpack::JoinPath({dir, "manifest.json"}));
    if (!text) continue;
    auto manifest = tpack::ParseManifest(*text);
    if (!manifest) continue;
    entries.push_back({{"id", manifest->ID},
                       {"display_name", manifest->DisplayName},
                       {"pack_version", manifest->PackVersion},
                       {"author", manifest->Author},
                       {"loader", manifest->Loader}});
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
