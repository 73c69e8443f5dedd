#include "jar_info.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <minizip/unzip.h>
#include <openssl/evp.h>
#include <optional>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <vector>

#include "agent/json_value.h"

namespace agent {
namespace {

// Metadata files are a few KiB; a bigger one is not metadata, and is not read
// whole into memory.
constexpr std::uint64_t kMetadataLimit = 1024 * 1024;

struct ZipCloser {
  void operator()(void* zip) const { unzClose(zip); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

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

// Size, SHA-1 and SHA-512 of the file in one streamed pass.
tpack::Status digestFile(const std::string& path, JarInfo& info) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tpack::Fail(tpack::SystemError("open", path, errno));
  const Digest sha1(EVP_MD_CTX_new()), sha512(EVP_MD_CTX_new());
  if (!sha1 || !sha512 || EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestInit_ex(sha512.get(), EVP_sha512(), nullptr) != 1) {
    ::close(fd);
    return tpack::Fail("no se pueden calcular los resúmenes SHA");
  }
  std::vector<unsigned char> chunk(256 * 1024);
  std::int64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return tpack::Fail(tpack::SystemError("read", path, err));
    }
    EVP_DigestUpdate(sha1.get(), chunk.data(), static_cast<std::size_t>(n));
    EVP_DigestUpdate(sha512.get(), chunk.data(), static_cast<std::size_t>(n));
    size += n;
  }
  ::close(fd);
  info.size = size;
  info.sha1 = hexDigest(sha1.get());
  info.sha512 = hexDigest(sha512.get());
  return {};
}

}  // namespace

tpack::Result<JarInfo> inspectJar(const std::string& path) {
  JarInfo info;
  info.filename = path.substr(path.rfind('/') + 1);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tpack::Fail(tpack::SystemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return tpack::Fail(path + " no es un archivo");

  const ZipHandle zip(unzOpen64(path.c_str()));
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
  if (auto digested = digestFile(path, info); !digested) return tpack::Fail(digested.error());
  return info;
}

}  // namespace agent
