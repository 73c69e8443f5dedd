#include "jar_info.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <toml++/toml.h>
#include <vector>

#include "agent/json_value.h"
#include "tpack/archive.h"
#include "tpack/digest.h"
#include "tpack/file_io.h"

namespace agent {
namespace {

// Metadata files are a few KiB; a bigger one is not metadata, and is not read
// whole into memory.
constexpr std::uint64_t kMetadataLimit = 1024 * 1024;

// How deep a mods.toml may nest, counting each part of a dotted key or table
// header, each array and each inline table as a level. Forge and NeoForge
// files use three or four ("[[dependencies.examplemod]]", then "modId = …").
constexpr std::size_t kMaxTomlDepth = 64;

// Where the string whose opening quote stands at `at` ends (just past its
// closing quote), as TOML reads it: a single-line one at its quote or, left
// open, at the end of the line; a multi-line one ("""…""" or '''…''') at the
// first run of three or more quotes, of which up to two belong to the string.
std::size_t tomlStringEnd(std::string_view text, std::size_t at) {
  const char quote = text[at];
  const bool escapes = quote == '"';
  const bool multiLine = at + 2 < text.size() && text[at + 1] == quote && text[at + 2] == quote;
  std::size_t i = at + (multiLine ? 3 : 1);
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n' && !multiLine) return i;
    if (escapes && c == '\\') {
      // The escaped character is skipped, unless it is the line end a
      // single-line string may not cross.
      i += i + 1 < text.size() && (multiLine || text[i + 1] != '\n') ? std::size_t{2} : std::size_t{1};
    } else if (c == quote) {
      std::size_t run = 1;
      while (i + run < text.size() && text[i + run] == quote) ++run;
      if (!multiLine) return i + 1;
      if (run >= 3) return i + std::min<std::size_t>(run, 5);
      i += run;
    } else {
      ++i;
    }
  }
  return text.size();
}

// Refuses a document that might nest deeper than kMaxTomlDepth, in one pass
// before toml++ sees it. toml++ bounds its arrays and inline tables, but
// follows each part of a dotted key or table header ("a.a.….a = 1",
// "[a.a.….a]") one level deeper, by recursion: a 1 MiB file holds half a
// million of them. The pass counts the dots outside strings and comments that
// no '=', ',', bracket, brace or line end separates, so a value (1.5, a date)
// adds a part at most, and it counts every open bracket and brace with the key
// before it: it may count more than toml++ nests, never less.
tpack::Status requireShallowToml(std::string_view text, const char* name) {
  std::size_t tableDepth = 0;  // the last table header's: its parts, and one more for [[…]]
  std::vector<std::size_t> open;  // for each bracket or brace open in a value, the levels it adds
  std::size_t openDepth = 0;  // the sum of `open`
  std::size_t keyParts = 0;  // the parts of the key whose value is being read
  std::size_t dots = 0;  // since the last separator
  bool lineStart = true, inHeader = false, arrayHeader = false;
  const auto tooDeep = [&] {
    return tpack::Fail(std::string(name) + ": anida claves o tablas a más de " + std::to_string(kMaxTomlDepth) +
                       " niveles");
  };
  // toml++ passes over a byte order mark, and so does the scan: a header on the
  // first line is still a header.
  for (std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = tomlStringEnd(text, i);
      lineStart = false;
      continue;
    }
    ++i;
    switch (c) {
      case '#':
        while (i < text.size() && text[i] != '\n') ++i;
        break;
      case '\n':
        lineStart = true;
        inHeader = false;
        dots = 0;
        if (open.empty()) keyParts = 0;
        break;
      case ' ':
      case '\t':
      case '\r':
        break;
      case '.':
        ++dots;
        if ((inHeader ? 1 : tableDepth + openDepth) + dots + 1 > kMaxTomlDepth) return tooDeep();
        break;
      case '=':
        keyParts = dots + 1;
        dots = 0;
        break;
      case ',':
        keyParts = 0;
        dots = 0;
        break;
      case '[':
      case '{':
        if (c == '[' && inHeader) {
          arrayHeader = true;
        } else if (c == '[' && lineStart && open.empty()) {
          inHeader = true;
          arrayHeader = false;
        } else {
          open.push_back(1 + keyParts);
          openDepth += open.back();
          if (tableDepth + openDepth > kMaxTomlDepth) return tooDeep();
        }
        keyParts = 0;
        dots = 0;
        lineStart = false;
        break;
      case ']':
      case '}':
        if (c == ']' && inHeader) {
          tableDepth = dots + 1 + (arrayHeader ? 1 : 0);
          inHeader = false;
          if (tableDepth > kMaxTomlDepth) return tooDeep();
        } else if (!open.empty()) {
          openDepth -= open.back();
          open.pop_back();
        }
        dots = 0;
        lineStart = false;
        break;
      default:
        lineStart = false;
    }
  }
  return {};
}

// The jar opened as a ZIP, or why it is none: the file system's error as it
// came, any refusal of the ZIP layer as "not a jar" (a hostile layout named).
tpack::Result<tpack::ZipArchive> openJar(int fd, const std::string& path) {
  auto zip = tpack::ZipArchive::Open(fd, path);
  if (zip || zip.error().code()) return zip;
  const std::string notAJar = path + " no es un jar (no se lee como ZIP)";
  if (zip.error().text().starts_with("zip: not a valid zip file")) return tpack::Fail(notAJar);
  return tpack::Fail(tpack::Error::Wrap(notAJar, zip.error()));
}

// The entry's whole content, nothing when the archive has no such entry.
tpack::Result<std::optional<std::string>> readEntry(const tpack::ZipArchive& zip, const std::string& jar,
                                                    const char* name) {
  auto content = zip.readEntry(name, kMetadataLimit);
  if (content) return content;
  const auto& error = content.error();
  if (error.code() == std::errc::file_too_large) {
    return tpack::Fail(jar + ": " + name + " es demasiado grande para ser metadatos");
  }
  if (error.text() == "zip: checksum error") return tpack::Fail(jar + ": " + name + " está dañado (CRC)");
  return tpack::Fail(tpack::Error::Wrap(jar + ": no se puede leer " + name, error));
}

std::string tomlText(const toml::table& table, std::string_view key) {
  if (auto value = table[key].value<std::string>()) return *value;
  return {};
}

tpack::Status readModsToml(std::string_view text, const char* name, JarInfo& info) {
  if (auto shallow = requireShallowToml(text, name); !shallow) return shallow;
  toml::table root;
  try {
    root = toml::parse(text, std::string_view(name));
  } catch (const toml::parse_error& error) {
    return tpack::Fail(std::string(name) + ": TOML no válido en la línea " + std::to_string(error.source().begin.line) +
                       ": " + std::string(error.description()));
  }
  const toml::array* mods = root["mods"].as_array();
  const toml::table* first = mods && !mods->empty() ? mods->get(0)->as_table() : nullptr;
  if (first == nullptr) return tpack::Fail(std::string(name) + ": no tiene ninguna tabla [[mods]]");
  info.modId = tomlText(*first, "modId");
  info.displayName = tomlText(*first, "displayName");
  info.version = tomlText(*first, "version");
  return {};
}

tpack::Status readFabricJson(std::string_view text, JarInfo& info) {
  auto root = Json::parse(text);
  if (!root) return tpack::Fail(tpack::Error::Wrap("fabric.mod.json", root.error()));
  if (!root->isObject()) return tpack::Fail("fabric.mod.json: no es un objeto JSON");
  const auto textOf = [&](std::string_view key) {
    const Json* value = root->find(key);
    return value && value->isString() ? value->asString() : std::string();
  };
  info.modId = textOf("id");
  info.displayName = textOf("name");
  info.version = textOf("version");
  return {};
}

// "Implementation-Version: 1.2.3" from a jar manifest's main section.
std::string implementationVersion(std::string_view manifest) {
  constexpr std::string_view kKey = "Implementation-Version:";
  std::size_t start = 0;
  while (start < manifest.size()) {
    auto end = manifest.find('\n', start);
    if (end == std::string_view::npos) end = manifest.size();
    auto line = manifest.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the main section ends at the first blank line
    if (line.starts_with(kKey)) {
      line.remove_prefix(kKey.size());
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      return std::string(line);
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

tpack::Result<JarInfo> inspectJar(const std::string& path) {
  JarInfo info;
  info.filename = path.substr(path.rfind('/') + 1);
  // Opened once: the metadata and the digests come from this descriptor.
  auto file = tpack::OpenRegularFile(path);
  if (!file) return tpack::Fail(file.error());
  auto zip = openJar(file->get(), path);
  if (!zip) return tpack::Fail(zip.error());

  struct Source {
    const char* name;
    const char* loader;
  };
  static constexpr std::array kSources{Source{"META-INF/neoforge.mods.toml", "neoforge"},
                                       Source{"META-INF/mods.toml", "forge"}, Source{"fabric.mod.json", "fabric"}};
  bool found = false;
  for (const auto& source : kSources) {
    auto content = readEntry(*zip, path, source.name);
    if (!content) return tpack::Fail(content.error());
    if (!*content) continue;
    info.loader = source.loader;
    auto read = info.loader == "fabric" ? readFabricJson(**content, info) : readModsToml(**content, source.name, info);
    if (!read) return tpack::Fail(tpack::Error::Wrap(info.filename, read.error()));
    found = true;
    break;
  }
  if (!found) {
    return tpack::Fail(info.filename +
                       " no es un mod: no tiene META-INF/neoforge.mods.toml, META-INF/mods.toml ni fabric.mod.json");
  }
  if (info.version == "${file.jarVersion}") {
    auto manifest = readEntry(*zip, path, "META-INF/MANIFEST.MF");
    info.version = manifest && *manifest ? implementationVersion(**manifest) : std::string();
  }
  auto digests = tpack::DigestOpenFile(file->get(), path, {.sha1 = true, .sha512 = true});
  if (!digests) return tpack::Fail(digests.error());
  info.size = static_cast<std::int64_t>(digests->size);
  info.sha1 = std::move(digests->sha1);
  info.sha512 = std::move(digests->sha512);
  return info;
}

}  // namespace agent
