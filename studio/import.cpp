// Bringing packs into the workspace: .tpack archives (also named .tavropack or
// .zip) and the launcher's legacy pack JSON.
//
// An archive is extracted into a temporary import directory inside the
// workspace, made complete there, and only then swapped into place by renames,
// so a failure at any step leaves a same-id project exactly as it was.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "studio/app.h"
#include "tpack/archive.h"
#include "tpack/file_io.h"
#include "tpack/legacy.h"
#include "tpack/path.h"

namespace studio {
namespace {

// A legacy file that bundles several packs: {"packs": {"id": {...}, ...}}.
struct PacksWrapper {
  std::optional<tpack::json::RawMembers> Packs;
};

}  // namespace
}  // namespace studio

template <>
struct tpack::json::Schema<studio::PacksWrapper> {
  static constexpr auto members = std::tuple{field("packs", &studio::PacksWrapper::Packs)};
};

namespace studio {
namespace {

// A directory removed with all its contents on every way out of its scope.
class TemporaryImportDir {
 public:
  // Creates a fresh "_import_<Unix time in nanoseconds>" in the workspace.
  static tpack::Result<TemporaryImportDir> create(const std::string& workDir) {
    (void)tpack::MakeDirs(workDir);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    for (;; ++nanos) {  // two imports in the same nanosecond each get their own
      auto path = tpack::JoinPath({workDir, "_import_" + std::to_string(nanos)});
      if (::mkdir(path.c_str(), tpack::kDirMode) == 0) return TemporaryImportDir(std::move(path));
      if (errno != EEXIST) return tpack::Fail(tpack::SystemError("mkdir", path, errno));
    }
  }

  TemporaryImportDir(TemporaryImportDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryImportDir& operator=(TemporaryImportDir&&) = delete;
  ~TemporaryImportDir() {
    if (path_.empty()) return;
    std::error_code ignored;  // a removal that fails leaves the folder; nothing to report it to
    std::filesystem::remove_all(path_, ignored);
  }

  std::string operator/(std::string_view name) const { return tpack::JoinPath({path_, name}); }

 private:
  explicit TemporaryImportDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The final element's extension, from its last "." on, lower-cased; "" when none.
std::string lowerExtension(std::string_view path) {
  const auto element = path.substr(path.rfind('/') + 1);
  const auto dot = element.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string extension(element.substr(dot));
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// The final element less its last extension: "Mi Pack" for "/x/Mi Pack.json".
std::string fileStem(std::string_view path) {
  const auto element = path.substr(path.rfind('/') + 1);
  return std::string(element.substr(0, element.rfind('.')));
}

// An imported id names a directory inside the workspace as it stands, so it may
// not be empty, hold a separator or a NUL, or climb out.
tpack::Status checkPackId(std::string_view id) {
  if (id.empty()) return tpack::Fail("el pack no tiene id");
  if (id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return tpack::Fail("id de pack no válido: " + std::string(id));
  }
  return {};
}

// The process's file-creation mask, read without changing it (umask() would, for
// every thread at once).
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// Gives an extracted tree the modes of a fresh copy: files 0644 and folders 0755,
// less the umask, whatever the archive or the extraction left.
tpack::Status setCopyModes(const std::string& root) {
  namespace fs = std::filesystem;
  const mode_t mask = currentUmask();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto path = it->path().string();
    const mode_t mode = it->is_directory(ec) ? tpack::kDirMode : tpack::kWholeFileMode;
    if (::chmod(path.c_str(), mode & ~mask) != 0) return tpack::Fail(tpack::SystemError("chmod", path, errno));
  }
  if (ec) return tpack::Fail(tpack::Error("recorrer " + root + ": " + ec.message(), ec));
  return {};
}

// Puts `staging` in the place of `target`, moving what was there to `previous`.
// Renames within one workspace: a failure leaves the target as it was.
tpack::Status swapIntoPlace(const std::string& staging, const std::string& target, const std::string& previous) {
  struct stat st{};
  const bool hadTarget = ::lstat(target.c_str(), &st) == 0;
  if (hadTarget && std::rename(target.c_str(), previous.c_str()) != 0) {
    return tpack::Fail(tpack::SystemError("rename", target, errno));
  }
  if (std::rename(staging.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (hadTarget) (void)std::rename(previous.c_str(), target.c_str());
    return tpack::Fail(tpack::SystemError("rename", staging, err));
  }
  return {};
}

}  // namespace

tpack::Result<std::optional<tpack::Manifest>> App::ImportTPack() {
  auto chosen = ctx->openFileDialog({"Importar .tpack / .tavropack", {{"Tavro Pack", "*.tpack;*.tavropack;*.zip;*.json"}}});
  if (!chosen) return tpack::Fail(chosen.error());
  if (chosen->empty()) return std::optional<tpack::Manifest>();
  const auto& archive = *chosen;

  if (lowerExtension(archive) == ".json") {
    auto manifest = importLegacyJSONFile(archive);
    if (!manifest) return tpack::Fail(manifest.error());
    return std::optional(std::move(*manifest));
  }

  auto temporary = TemporaryImportDir::create(workDir);
  if (!temporary) return tpack::Fail(temporary.error());
  const auto staging = *temporary / "pack";
  if (auto extracted = tpack::ExtractZip(archive, staging); !extracted) return tpack::Fail(extracted.error());
  auto manifest = tpack::ReadManifestFromZip(archive);
  if (!manifest) return tpack::Fail(manifest.error());
  if (auto valid = checkPackId(manifest->ID); !valid) return tpack::Fail(valid.error());

  if (auto moded = setCopyModes(staging); !moded) return tpack::Fail(moded.error());
  // The manifest as read goes to the top, whatever the archive had there. Its
  // failure fails the import: a pack whose manifest lay in a folder would be
  // left without one, invisible to the project list.
  if (auto saved = tpack::SaveManifest(tpack::JoinPath({staging, "manifest.json"}), *manifest, clock); !saved) {
    return tpack::Fail(saved.error());
  }

  if (auto swapped = swapIntoPlace(staging, projectDir(manifest->ID), *temporary / "previous"); !swapped) {
    return tpack::Fail(swapped.error());
  }
  return std::optional(std::move(*manifest));  // the previous tree goes with the temporary directory
}

tpack::Result<tpack::Manifest> App::importLegacyJSONFile(const std::string& path) {
  auto bytes = tpack::ReadFile(path);
  if (!bytes) return tpack::Fail(bytes.error());

  // A bundle takes its first pack, in document order; anything else is one pack
  // named after the file.
  std::string id = fileStem(path);
  std::string_view object = *bytes;
  const auto wrapper = tpack::json::Unmarshal<PacksWrapper>(*bytes);
  if (wrapper && wrapper->Packs && !wrapper->Packs->items.empty()) {
    const auto& [name, value] = wrapper->Packs->items.front();
    id = name;
    object = *value.text;
  }

  auto manifest = tpack::ImportLegacyJSON(id, object, clock);
  if (!manifest) return tpack::Fail(manifest.error());
  if (auto valid = checkPackId(manifest->ID); !valid) return tpack::Fail(valid.error());

  // Files already in the directory stay; the manifest is replaced. A manifest
  // that cannot be written means nothing was imported, and says so.
  const auto dir = projectDir(manifest->ID);
  (void)tpack::MakeDirs(dir);
  if (auto saved = tpack::SaveManifest(tpack::JoinPath({dir, "manifest.json"}), *manifest, clock); !saved) {
    return tpack::Fail(saved.error());
  }
  return manifest;
}

}  // namespace studio
