// Carrying a pack out of the studio: the .tpack export, the pack's icon, and the
// version.json feed the launcher polls.
#include <cctype>
#include <sys/stat.h>

#include "archive_options.h"
#include "studio/slug.h"
#include "studio/workspace.h"
#include "tpack/archive.h"
#include "tpack/feed.h"
#include "tpack/file_io.h"
#include "tpack/path.h"

namespace studio {
namespace {

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return tpack::EqualsIgnoringAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

// "https://HOST/dl/tavro/modpacks/SLUG/VERSION/SLUG-VERSION.tpack".
std::string defaultDownloadURL(std::string_view slug, std::string_view packVersion) {
  return "https://" + std::string(tpack::PublisherHost()) + "/dl/tavro/modpacks/" + std::string(slug) + "/" +
         std::string(packVersion) + "/" + Workspace::archiveName(slug, packVersion);
}

}  // namespace

std::string Workspace::archiveName(std::string_view slug, std::string_view packVersion) {
  return std::string(slug) + "-" + std::string(packVersion) + ".tpack";
}

tpack::Result<std::string> Workspace::exportTo(std::string_view id, std::string path,
                                               const OperationOptions& options) const {
  const auto slug = slugify(id);
  auto manifest = load(slug);
  if (!manifest) return tpack::Fail(manifest.error());
  if (path.empty()) path = tpack::JoinPath({projectDir(slug), "exports", archiveName(slug, manifest->PackVersion)});
  if (!endsWithIgnoringCase(path, ".tpack")) path += ".tpack";

  const auto archive = archiveOptions(options, "export", manifest->ID);
  if (auto written = tpack::WriteZip(projectDir(slug), path, clock_, archive); !written) {
    return tpack::Fail(written.error());
  }
  return path;
}

tpack::Result<std::string> Workspace::setIconFrom(std::string_view id, const std::string& picturePath) const {
  // Opened once, and copied from that descriptor: a fifo or a device put at the
  // path is refused here, and cannot be swapped in before the copy.
  auto picture = tpack::OpenRegularFile(picturePath);
  if (!picture) return tpack::Fail(picture.error());
  return setIconFrom(id, picture->get(), picturePath);
}

tpack::Result<std::string> Workspace::setIconFrom(std::string_view id, int picture,
                                                  const std::string& picturePath) const {
  const auto slug = slugify(id);
  if (slug.empty()) return tpack::Fail("id vacío");
  const auto dir = projectDir(slug);
  (void)tpack::MakeDirs(dir);  // a failure here is the copy's failure below
  const auto icon = tpack::JoinPath({dir, "icon.png"});
  // The image's bytes as they came, whatever its format: the launcher reads them.
  // The chosen file is read to its end before icon.png changes, so choosing the
  // pack's own icon leaves the icon as it was.
  if (auto copied = tpack::CopyOpenFile(picture, picturePath, icon, tpack::kWholeFileMode, kMaxIconBytes); !copied) {
    return tpack::Fail(copied.error());
  }

  // Pointing the manifest at the icon is a courtesy; the icon is in place either way.
  (void)change(slug, [](tpack::Manifest& manifest) -> tpack::Status {
    manifest.Icon = "icon.png";
    return {};
  });
  return icon;
}

tpack::Result<std::string> Workspace::writeFeed(std::string_view id, std::string_view downloadURL) const {
  const auto slug = slugify(id);
  auto manifest = load(slug);
  if (!manifest) return tpack::Fail(manifest.error());
  const auto url = downloadURL.empty() ? defaultDownloadURL(slug, manifest->PackVersion) : std::string(downloadURL);

  const auto exports = tpack::JoinPath({projectDir(slug), "exports"});
  (void)tpack::MakeDirs(exports);  // a failure here is the feed's failure below

  // The digest of the archive an export saved under its suggested name here. A
  // pack version holding a separator names no file of this folder.
  std::string digest;
  const auto archive = archiveName(slug, manifest->PackVersion);
  const auto archivePath = tpack::JoinPath({exports, archive});
  if (struct stat st{}; archive.find('/') == std::string::npos && ::lstat(archivePath.c_str(), &st) == 0) {
    if (auto sum = tpack::FileSHA256(archivePath)) digest = std::move(*sum);
  }

  const auto feed = tpack::BuildVersionManifest(*manifest, url, digest, clock_);
  const auto feedPath = tpack::JoinPath({exports, "version.json"});
  if (auto written = tpack::WriteFile(feedPath, tpack::EncodeVersionManifest(feed)); !written) {
    return tpack::Fail(written.error());
  }
  return feedPath;
}

}  // namespace studio
