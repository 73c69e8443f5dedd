#include "jar_info.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <minizip/unzip.h>
#include <openssl/evp.h>
#include <optional>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <vector>

#include "agent/json_value.h"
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

struct ZipCloser {
  void operator()(void* zip) const { unzClose(zip); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

// minizip reading the jar through the descriptor inspectJar opened, so the
// file it checked is the file read, whatever is put at the path meanwhile. The
// stream is the opaque pointer itself; reads are preads at its own offset.
struct JarStream {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  bool failed = false;
};

voidpf ZCALLBACK openJarStream(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK readJarStream(voidpf, voidpf stream, void* buffer, uLong size) {
  auto& jar = *static_cast<JarStream*>(stream);
  uLong done = 0;
  while (done < size) {
    const ssize_t n = ::pread(jar.fd, static_cast<char*>(buffer) + done, size - done, static_cast<off_t>(jar.offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) jar.failed = true;
    if (n <= 0) break;
    done += static_cast<uLong>(n);
    jar.offset += static_cast<std::uint64_t>(n);
  }
  return done;
}

uLong ZCALLBACK writeJarStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK tellJarStream(voidpf, voidpf stream) { return static_cast<JarStream*>(stream)->offset; }

long ZCALLBACK seekJarStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto& jar = *static_cast<JarStream*>(stream);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      jar.offset = offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
      jar.offset += offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_END:
      jar.offset = jar.size + offset;
      return 0;
    default:
      return -1;
  }
}

int ZCALLBACK closeJarStream(voidpf, voidpf) { return 0; }

int ZCALLBACK jarStreamError(voidpf, voidpf stream) { return static_cast<JarStream*>(stream)->failed ? 1 : 0; }

// The entry's whole content, nothing when the archive has no such entry.
tpack::Result<std::optional<std::string>> readEntry(unzFile zip, const std::string& jar, const char* name) {
  if (unzLocateFile(zip, name, 1) != UNZ_OK) return std::optional<std::string>();
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
      unzOpenCurrentFile(zip) != UNZ_OK) {
    return tpack::Fail(jar + ": no se puede leer " + name);
  }
  if (info.uncompressed_size > kMetadataLimit) {
    unzCloseCurrentFile(zip);
    return tpack::Fail(jar + ": " + name + " es demasiado grande para ser metadatos");
  }
  std::string content;
  std::array<char, 16384> chunk{};
  for (;;) {
    const int n = unzReadCurrentFile(zip, chunk.data(), static_cast<unsigned>(chunk.size()));
    if (n == 0) break;
    if (n < 0 || content.size() + static_cast<std::size_t>(n) > kMetadataLimit) {
      unzCloseCurrentFile(zip);
      return tpack::Fail(jar + ": no se puede leer " + name);
    }
    content.append(chunk.data(), static_cast<std::size_t>(n));
  }
  if (unzCloseCurrentFile(zip) != UNZ_OK) return tpack::Fail(jar + ": " + name + " está dañado (CRC)");
  return std::optional(std::move(content));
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

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

std::string hexDigest(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  return tpack::HexLower(std::span(digest, length));
}

// Size, SHA-1 and SHA-512 of the open file, from its first byte, in one
// streamed pass.
tpack::Status digestFile(int fd, const std::string& path, JarInfo& info) {
  const Digest sha1(EVP_MD_CTX_new()), sha512(EVP_MD_CTX_new());
  if (!sha1 || !sha512 || EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestInit_ex(sha512.get(), EVP_sha512(), nullptr) != 1) {
    return tpack::Fail("no se pueden calcular los resúmenes SHA");
  }
  std::vector<unsigned char> chunk(256 * 1024);
  std::int64_t size = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(size));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return tpack::Fail(tpack::SystemError("read", path, errno));
    }
    EVP_DigestUpdate(sha1.get(), chunk.data(), static_cast<std::size_t>(n));
    EVP_DigestUpdate(sha512.get(), chunk.data(), static_cast<std::size_t>(n));
    size += n;
  }
  info.size = size;
  info.sha1 = hexDigest(sha1.get());
  info.sha512 = hexDigest(sha512.get());
  return {};
}

}  // namespace

tpack::Result<JarInfo> inspectJar(const std::string& path) {
  JarInfo info;
  info.filename = path.substr(path.rfind('/') + 1);
  // Opened once: the metadata and the digests come from this descriptor.
  auto file = tpack::OpenRegularFile(path);
  if (!file) return tpack::Fail(file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return tpack::Fail(tpack::SystemError("stat", path, errno));

  JarStream stream{file->get(), static_cast<std::uint64_t>(st.st_size)};
  zlib_filefunc64_def io{openJarStream, readJarStream,  writeJarStream, tellJarStream,
                         seekJarStream, closeJarStream, jarStreamError, &stream};
  const ZipHandle zip(unzOpen2_64(path.c_str(), &io));
  if (!zip) return tpack::Fail(path + " no es un jar (no se lee como ZIP)");

  struct Source {
    const char* name;
    const char* loader;
  };
  static constexpr std::array kSources{Source{"META-INF/neoforge.mods.toml", "neoforge"},
                                       Source{"META-INF/mods.toml", "forge"}, Source{"fabric.mod.json", "fabric"}};
  bool found = false;
  for (const auto& source : kSources) {
    auto content = readEntry(zip.get(), path, source.name);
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
    auto manifest = readEntry(zip.get(), path, "META-INF/MANIFEST.MF");
    info.version = manifest && *manifest ? implementationVersion(**manifest) : std::string();
  }
  if (auto digested = digestFile(file->get(), path, info); !digested) return tpack::Fail(digested.error());
  return info;
}

}  // namespace agent
