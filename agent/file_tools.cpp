// The tools that take or make files: read a mod jar, set a pack's icon,
// import and export packs, write the update feed.
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "jar_info.h"
#include "tool_registry.h"
#include "tpack/feed.h"
#include "tpack/file_io.h"
#include "tpack/path.h"
#include "tpack/unique_fd.h"

namespace agent {
namespace {

// The JSON Schema for JarInfo's loader: a string restricted to the three loader names inspectJar
// records, one per metadata file it recognises.
Json jarLoaders() {
  return Json(
      JsonObject{{"type", Json("string")}, {"enum", Json(JsonArray{Json("neoforge"), Json("forge"), Json("fabric")})}});
}

// The schema that holds import_pack's mode to "replace" or "copy". importPack maps every value
// other than "replace" to a copy, which also covers an omitted mode.
Json importModes() {
  return Json(JsonObject{{"type", Json("string")}, {"enum", Json(JsonArray{Json("replace"), Json("copy")})}});
}

// ---- Records --------------------------------------------------------------------

struct JarArguments {
  std::string Path;
};

struct ImportArguments {
  std::string Path;
  std::string Mode;
};

struct IconArguments {
  std::string PackID;
  std::string Path;
};

struct ExportArguments {
  std::string PackID;
  std::string Path;
};

struct FeedArguments {
  std::string PackID;
  std::string DownloadURL;
};

struct IconSet {
  std::string Icon;
};

struct ImportedPack {
  tpack::Manifest Manifest;
  std::vector<tpack::Manifest> OtherManifests;  // a bundle's packs after the first
};

struct ExportedPack {
  std::string Path;
  // Filled from stat of the written archive; it stays 0 only in a value never returned.
  std::int64_t Size = 0;
  std::string SHA256;
};

struct FeedWritten {
  std::string Path;
  tpack::VersionManifest Feed;
};

}  // namespace
}  // namespace agent

namespace tpack::json {

template <>
struct Schema<agent::JarInfo> {
  using J = agent::JarInfo;
  // size is held at zero or more, and loader is optional with its values limited by jarLoaders.
  // The other fields are plain strings, which inspectJar leaves empty when the metadata lacks
  // them.
  static constexpr auto members = std::tuple{
      field("filename", &J::filename),
      agent::toolField("size", &J::size, agent::kAtLeastZero),
      field("sha1", &J::sha1),
      field("sha512", &J::sha512),
      agent::toolField("loader", &J::loader, agent::kOptional, {}, &agent::jarLoaders),
      field("mod_id", &J::modId),
      field("display_name", &J::displayName),
      field("version", &J::version),
  };
};

template <>
struct Schema<agent::JarArguments> {
  static constexpr auto members =
      std::tuple{agent::toolField("path", &agent::JarArguments::Path, agent::kRequired,
                                  "The jar's path; a relative one is taken from the agent's directory.")};
};

template <>
struct Schema<agent::ImportArguments> {
  static constexpr auto members = std::tuple{
      agent::toolField("path", &agent::ImportArguments::Path, agent::kRequired, "The archive or JSON file's path."),
      agent::toolField("mode", &agent::ImportArguments::Mode, agent::kOptional,
                       "What to do when a pack of that id exists: \"replace\" it (its exports/ folder stays) or "
                       "import a \"copy\" under the next free id (ID-2, ID-3, …). Default: copy.",
                       &agent::importModes)};
};

template <>
struct Schema<agent::IconArguments> {
  using A = agent::IconArguments;
  static constexpr auto members = std::tuple{
      agent::toolField("pack_id", &A::PackID, agent::kRequired | agent::kNotEmpty, agent::kPackIdText),
      agent::toolField("path", &A::Path, agent::kRequired, "The PNG's path."),
  };
};

template <>
struct Schema<agent::ExportArguments> {
  using A = agent::ExportArguments;
  static constexpr auto members = std::tuple{
      agent::toolField("pack_id", &A::PackID, agent::kRequired | agent::kNotEmpty, agent::kPackIdText),
      agent::toolField("path", &A::Path, agent::kOptional,
                       "Where to write the archive; .tpack is appended when missing."),
  };
};

template <>
struct Schema<agent::FeedArguments> {
  using A = agent::FeedArguments;
  static constexpr auto members = std::tuple{
      agent::toolField("pack_id", &A::PackID, agent::kRequired | agent::kNotEmpty, agent::kPackIdText),
      agent::toolField("download_url", &A::DownloadURL, agent::kOptional,
                       "Where players download the .tpack; empty takes the studio's default."),
  };
};

template <>
struct Schema<agent::IconSet> {
  static constexpr auto members = std::tuple{field("icon", &agent::IconSet::Icon)};
};

template <>
struct Schema<agent::ImportedPack> {
  // other_manifests is left out when empty, so importing a single pack yields only "manifest".
  static constexpr auto members =
      std::tuple{field("manifest", &agent::ImportedPack::Manifest),
                 field("other_manifests", &agent::ImportedPack::OtherManifests, Omit::kWhenEmpty)};
};

template <>
struct Schema<agent::ExportedPack> {
  using R = agent::ExportedPack;
  static constexpr auto members = std::tuple{
      field("path", &R::Path),
      agent::toolField("size", &R::Size, agent::kAtLeastZero),
      field("sha256", &R::SHA256),
  };
};

template <>
struct Schema<agent::FeedWritten> {
  using R = agent::FeedWritten;
  static constexpr auto members = std::tuple{field("path", &R::Path), field("feed", &R::Feed)};
};

}  // namespace tpack::json

namespace agent {
namespace {

// The text after the last '/', or the whole path when it has none: rfind gives npos, and npos + 1
// wraps to 0. For example, "out/a-1.tpack" gives "a-1.tpack" and "a.tpack" stays "a.tpack".
std::string baseName(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

// Tells a missing file (ENOENT) apart from other open failures, so that openPng can word it like
// requireFile does.
bool isMissing(const tpack::Error& error) { return error.code() == std::errc::no_such_file_or_directory; }

// Succeeds only for a regular file, following symlinks as stat does. A missing path gets a plain
// Spanish line, another stat failure keeps its errno, and a directory, fifo or device is refused
// as not a file.
tpack::Status requireFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return tpack::Fail("no existe el archivo " + path);
    return tpack::Fail(tpack::SystemError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return tpack::Fail(path + " no es un archivo");
  return {};
}

// The picture at `path`, open, when it is a regular file that begins with the
// 8 bytes of every PNG. Checked on the descriptor the icon is then copied from:
// a path that turns into a fifo, or another file, after the check changes
// nothing.
tpack::Result<tpack::UniqueFd> openPng(const std::string& path) {
  // A missing file is named in the same words as requireFile's message; any other open failure
  // passes through with its own error.
  auto picture = tpack::OpenRegularFile(path);
  if (!picture) {
    if (isMissing(picture.error())) return tpack::Fail("no existe el archivo " + path);
    return tpack::Fail(picture.error());
  }
  unsigned char head[8] = {};
  std::size_t got = 0;
  // Reads the first 8 bytes with pread at offset `got`, retrying on EINTR, so the descriptor's own
  // file offset is left untouched. A zero read means end of file: a file shorter than 8 bytes
  // leaves `got` below 8.
  while (got < sizeof head) {
    const ssize_t n = ::pread(picture->get(), head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tpack::Fail(tpack::SystemError("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // A short file and a wrong signature are both refused with the same message, so a 3-byte file
  // reads as "not a PNG" rather than as a read error.
  if (got != sizeof head || !std::equal(head, head + 8, kSignature)) return tpack::Fail(path + " no es una imagen PNG");
  return picture;
}

// ---- The tools ------------------------------------------------------------------

tpack::Result<JarInfo> inspectJarTool(ToolCall& call, const JarArguments& args) {
  // A relative path is resolved by absolutePath before inspectJar opens it. Any failure is
  // returned unchanged, and call.done is reached only with a filled JarInfo.
  auto info = inspectJar(absolutePath(args.Path));
  if (!info) return tpack::Fail(info.error());
  call.done("Leído " + info->filename);
  return info;
}

tpack::Result<IconSet> setIcon(ToolCall& call, const IconArguments& args) {
  // The id is checked and the picture opened and verified before takeTurn, so a bad id or a file
  // that is not a PNG fails without taking the pack's turn. loadForChange comes before start, so a
  // pack that cannot be loaded fails before any progress is announced.
  auto slug = packSlug(args.PackID);
  if (!slug) return tpack::Fail(slug.error());
  const auto path = absolutePath(args.Path);
  auto picture = openPng(path);
  if (!picture) return tpack::Fail(picture.error());
  // From here on the call holds the pack's turn, so other calls on the same pack wait until it
  // ends.
  call.takeTurn(*slug);
  if (auto manifest = call.workspace().loadForChange(*slug); !manifest) return tpack::Fail(manifest.error());
  call.start("Cambiando el icono de " + *slug + "…", *slug);
  // The descriptor that openPng checked is handed on, so the bytes used are those of the file
  // whose signature was read.
  auto icon = call.workspace().setIconFrom(*slug, picture->get(), path);
  if (!icon) return tpack::Fail(tpack::Error::Wrap("icono de " + *slug, icon.error()));
  call.done("Icono de " + *slug + " cambiado");
  return IconSet{std::move(*icon)};
}

tpack::Result<ImportedPack> importPack(ToolCall& call, const ImportArguments& args) {
  const auto path = absolutePath(args.Path);
  // A missing or non-regular file is refused before the mode is read or the workspace is touched.
  if (auto file = requireFile(path); !file) return tpack::Fail(file.error());
  // The schema holds the mode to its two values; nothing else reaches here.
  const auto mode = args.Mode == "replace" ? studio::ImportMode::kReplace : studio::ImportMode::kCopy;
  // Checked once before start: a call cancelled while it waited never begins the import.
  // Cancellation during the import is left to importFrom through operationOptions.
  if (call.cancelled()) return tpack::Fail(cancelledError());
  call.start("Importando " + baseName(path) + "…", "");
  auto outcome = call.workspace().importFrom(path, call.operationOptions(), mode);
  if (!outcome) return tpack::Fail(tpack::Error::Wrap("importar " + baseName(path), outcome.error()));
  auto& packs = outcome->packs;
  // The message names every imported id. For example, one pack "a" gives "Importado a", and packs
  // a, a-2 and b give "Importados 3 packs: a, a-2, b".
  std::string message = "Importado " + packs.front().ID;
  if (packs.size() > 1) {
    message = "Importados " + std::to_string(packs.size()) + " packs: ";
    for (std::size_t i = 0; i < packs.size(); ++i) message += (i == 0 ? "" : ", ") + packs[i].ID;
  }
  call.finishProgress(message);
  call.done(message, packs.front().ID);
  // The first pack is moved out only after the message and call.done have read its ID, since a
  // moved-from ID would be empty. Packs after the first move into OtherManifests in their order.
  ImportedPack imported{std::move(packs.front()), {}};
  imported.OtherManifests.assign(std::make_move_iterator(packs.begin() + 1), std::make_move_iterator(packs.end()));
  return imported;
}

tpack::Result<ExportedPack> exportPack(ToolCall& call, const ExportArguments& args) {
  auto slug = packSlug(args.PackID);
  if (!slug) return tpack::Fail(slug.error());
  call.takeTurn(*slug);
  // loadPack runs under the pack's turn and before start, so an unknown or unreadable pack fails
  // before any progress appears.
  if (auto manifest = loadPack(call.workspace(), *slug); !manifest) return tpack::Fail(manifest.error());
  if (call.cancelled()) return tpack::Fail(cancelledError());
  call.start("Exportando " + *slug + "…", *slug);
  // An empty path is passed through as empty, not resolved, so exportTo chooses the location; per
  // the tool description that is exports/<id>-<pack_version>.tpack in the pack.
  const auto chosen = args.Path.empty() ? std::string() : absolutePath(args.Path);
  auto archive = call.workspace().exportTo(*slug, chosen, call.operationOptions());
  if (!archive) return tpack::Fail(tpack::Error::Wrap("exportar " + *slug, archive.error()));
  // The archive is in place: the export has happened, and a cancel read from
  // here on only leaves the call unanswered.
  auto digest = tpack::FileSHA256(*archive);
  if (!digest) return tpack::Fail(tpack::Error::Wrap("exportado " + *archive + ", pero", digest.error()));
  // The size comes from a stat of the finished archive path after hashing, so size and SHA-256
  // both describe the file exportTo left there.
  struct stat st {};
  if (::stat(archive->c_str(), &st) != 0) return tpack::Fail(tpack::SystemError("stat", *archive, errno));
  call.finishProgress("Exportado " + baseName(*archive));
  call.done("Exportado " + baseName(*archive));
  // st_size is cast to int64_t to fit the result's size field, which the schema holds at zero or
  // more.
  return ExportedPack{std::move(*archive), static_cast<std::int64_t>(st.st_size), std::move(*digest)};
}

tpack::Result<FeedWritten> buildFeed(ToolCall& call, const FeedArguments& args) {
  auto slug = packSlug(args.PackID);
  if (!slug) return tpack::Fail(slug.error());
  call.takeTurn(*slug);
  // The pack must load under its turn before writeFeed runs. An empty download_url is passed as it
  // is; the argument's description says it takes the studio's default.
  if (auto manifest = loadPack(call.workspace(), *slug); !manifest) return tpack::Fail(manifest.error());
  call.start("Generando el version.json de " + *slug + "…", *slug);
  auto path = call.workspace().writeFeed(*slug, args.DownloadURL);
  if (!path) return tpack::Fail(tpack::Error::Wrap("version.json de " + *slug, path.error()));
  // The feed is read back from the file writeFeed returned and parsed, so the result reports the
  // feed exactly as written on disk. A parse failure is wrapped with that path.
  auto text = tpack::ReadFile(*path);
  if (!text) return tpack::Fail(text.error());
  auto feed = tpack::json::Unmarshal<tpack::VersionManifest>(*text);
  if (!feed) return tpack::Fail(tpack::Error::Wrap(*path, feed.error()));
  call.done("Generado el version.json de " + *slug);
  return FeedWritten{std::move(*path), std::move(*feed)};
}

}  // namespace

// Registers the five file tools with their names, Spanish titles, descriptions and hints.
// import_pack is marked destructive but not idempotent: in copy mode each repeat adds a pack under
// the next free id, while set_icon, export_pack and build_feed rewrite the same target.
void addFileTools(ToolSet& tools) {
  tools.add<JarArguments, JarInfo>(
      {.name = "inspect_jar",
       .title = "Leer jar de mod",
       .description = "Reads a mod jar's own metadata (META-INF/neoforge.mods.toml, META-INF/mods.toml or "
                      "fabric.mod.json) and the file's size, SHA-1 and SHA-512, as a mod entry records them.",
       .hints = {.readOnly = true, .idempotent = true}},
      inspectJarTool);
  tools.add<IconArguments, IconSet>({.name = "set_icon",
                                     .title = "Poner icono",
                                     .description = "Copies a PNG image into the pack as its icon.png.",
                                     .hints = {.destructive = true, .idempotent = true}},
                                    setIcon);
  tools.add<ImportArguments, ImportedPack>(
      {.name = "import_pack",
       .title = "Importar pack",
       .description = "Imports a pack as the studio's \"Importar\" does: a .tpack (also .tavropack or .zip) becomes "
                      "the pack of its id; a legacy launcher .json becomes a pack, or one per pack of a bundle "
                      "(the first in manifest, the others in other_manifests). A pack whose id exists is replaced "
                      "or copied as mode says. Reports progress by bytes; a cancel stops it and leaves the pack as "
                      "it was.",
       .hints = {.destructive = true}},
      importPack);
  tools.add<ExportArguments, ExportedPack>(
      {.name = "export_pack",
       .title = "Exportar pack",
       .description = "Exports the pack as a .tpack archive, as the studio's \"Exportar .tpack\" does. Without path it "
                      "goes to exports/<id>-<pack_version>.tpack in the pack, where build_feed finds it. Reports "
                      "progress by bytes; a cancel stops it and leaves no archive.",
       .hints = {.destructive = true, .idempotent = true}},
      exportPack);
  tools.add<FeedArguments, FeedWritten>(
      {.name = "build_feed",
       .title = "Generar version.json",
       .description = "Writes the pack's update feed, exports/version.json, as the studio's \"Generar version.json\" "
                      "does; it carries the SHA-256 of exports/<id>-<pack_version>.tpack when that archive exists.",
       .hints = {.destructive = true, .idempotent = true}},
      buildFeed);
}

}  // namespace agent
