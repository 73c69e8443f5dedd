#include "zip_reader.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <libdeflate.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "tpack/file_io.h"

namespace tpack::detail {
namespace {

// Record signatures and fixed sizes (PKWARE APPNOTE 4.3).
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kLocator64Signature = 0x07064b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocator64Size = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kMaxCommentSize = 0xffff;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint32_t kSaturated32 = 0xffffffff;

constexpr std::uint16_t kEncryptedFlag = 0x0001;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;

constexpr std::size_t kChunkSize = 256 * 1024;
// Holds the longest central-directory record: 46 bytes and three fields of up to 64 KiB.
constexpr std::size_t kWindowSize = 256 * 1024;
constexpr std::size_t kShortNameBytes = 100;

template <class T>
T readLE(const char* p) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | static_cast<unsigned char>(p[i]));
  return value;
}
std::uint16_t le16(const char* p) { return readLE<std::uint16_t>(p); }
std::uint32_t le32(const char* p) { return readLE<std::uint32_t>(p); }
std::uint64_t le64(const char* p) { return readLE<std::uint64_t>(p); }

// Reads up to `size` bytes at `offset`, fewer only at the end of the file.
Result<std::size_t> readAt(int fd, char* buffer, std::size_t size, std::uint64_t offset, const std::string& path) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::string methodName(std::uint16_t method) {
  const char* known = nullptr;
  switch (method) {
    case 0:
      known = "stored";
      break;
    case 8:
      known = "Deflate";
      break;
    case 9:
      known = "Deflate64";
      break;
    case 12:
      known = "bzip2";
      break;
    case 14:
      known = "LZMA";
      break;
    case 93:
      known = "Zstandard";
      break;
    case 95:
      known = "XZ";
      break;
    case 98:
      known = "PPMd";
      break;
    case 99:
      known = "AES";
      break;
    default:
      break;
  }
  return std::to_string(method) + (known != nullptr ? std::string(" (") + known + ")" : "");
}

Error entryError(const ZipEntry& entry, std::string_view what) {
  return Error("zip: " + ShortEntryName(entry.name) + ": " + std::string(what));
}

}  // namespace

// A window onto the file that the central directory is read through, record
// after record, with one read per window rather than per field.
class ZipReader::Window {
 public:
  explicit Window(const ZipReader& reader) : reader_(reader), buffer_(kWindowSize) {}

  // The `size` bytes at `offset` (at most kWindowSize), fewer at the end of the
  // file; valid until the next call.
  Result<std::string_view> at(std::uint64_t offset, std::size_t size) {
    const bool inside = offset >= start_ && offset - start_ <= length_ && size <= length_ - (offset - start_);
    if (!inside) {
      start_ = offset;
      length_ = 0;
      if (offset < reader_.fileSize_) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), reader_.fileSize_ - offset));
        auto got = readAt(reader_.fd_, buffer_.data(), want, offset, reader_.path_);
        if (!got) return Fail(got.error());
        length_ = *got;
      }
    }
    const auto skip = static_cast<std::size_t>(offset - start_);
    return std::string_view(buffer_.data() + skip, std::min(size, length_ - skip));
  }

 private:
  const ZipReader& reader_;
  std::vector<char> buffer_;
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
};

std::string ShortEntryName(std::string_view name) {
  std::string shown;
  if (name.size() <= kShortNameBytes) {
    shown = name;
  } else {
    const auto isContinuation = [&](std::size_t i) { return (static_cast<unsigned char>(name[i]) & 0xc0) == 0x80; };
    std::size_t headEnd = kShortNameBytes / 2;
    while (headEnd > 0 && isContinuation(headEnd)) --headEnd;
    std::size_t tailStart = name.size() - kShortNameBytes / 2 + 3;
    while (tailStart < name.size() && isContinuation(tailStart)) ++tailStart;
    shown.append(name.substr(0, headEnd)).append("...").append(name.substr(tailStart));
  }
  // An error is one line, whatever bytes the name holds.
  std::replace_if(
      shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
  return shown;
}

Status CheckReadable(const ZipEntry& entry) {
  if ((entry.flags & kEncryptedFlag) != 0) {
    return Fail(entryError(entry, "encryption is not supported (compression method " + methodName(entry.method) + ")"));
  }
  if (entry.method != kStored && entry.method != kDeflated) {
    return Fail(entryError(entry, "compression method " + methodName(entry.method) + " is not supported"));
  }
  return {};
}

Result<ZipReader> ZipReader::open(const std::string& path) {
  // An archive is a regular file: a fifo or a device at the path is refused
  // as it opens, never waited on or read without end.
  auto opened = OpenRegularFile(path);
  if (!opened) return Fail(opened.error());
  ::posix_fadvise(opened->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const int fd = opened->get();
  ZipReader reader(std::move(*opened), fd, path);
  if (auto loaded = reader.load(); !loaded) return Fail(loaded.error());
  return reader;
}

Result<ZipReader> ZipReader::open(int fd, const std::string& path) {
  ZipReader reader(UniqueFd(-1), fd, path);
  if (auto loaded = reader.load(); !loaded) return Fail(loaded.error());
  return reader;
}

Status ZipReader::load() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(SystemError("stat", path_, errno));
  fileSize_ = static_cast<std::uint64_t>(st.st_size);
  if (auto found = findDirectory(); !found) return found;
  return checkLayout();
}

Error ZipReader::invalid() const { return Error("zip: not a valid zip file: " + path_); }

// The end record lies in the last 64 KiB and 22 bytes (its comment may fill the
// rest); the last signature whose record fits the file is taken. A ZIP64 locator
// right before it points at the ZIP64 end record, whose counts and offsets are
// the real ones when the classic record's are saturated.
Status ZipReader::findDirectory() {
  const auto tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize_, kEndSize + kMaxCommentSize));
  if (tailSize < kEndSize) return Fail(invalid());
  std::vector<char> tail(tailSize);
  const std::uint64_t tailStart = fileSize_ - tailSize;
  auto got = readAt(fd_, tail.data(), tailSize, tailStart, path_);
  if (!got) return Fail(got.error());
  if (*got != tailSize) return Fail(invalid());

  std::optional<std::size_t> endAt;
  for (std::size_t i = tailSize - kEndSize + 1; i-- > 0;) {
    if (le32(&tail[i]) == kEndSignature && i + kEndSize + le16(&tail[i + 20]) <= tailSize) {
      endAt = i;
      break;
    }
  }
  if (!endAt) return Fail(invalid());
  const char* end = &tail[*endAt];
  const std::uint64_t endOffset = tailStart + *endAt;
  std::uint64_t entries = le16(end + 10);
  std::uint64_t size = le32(end + 12);
  std::uint64_t offset = le32(end + 16);
  std::uint64_t directoryEnd = endOffset;  // where the central directory's last record ends

  char locator[kLocator64Size];
  if (endOffset >= kLocator64Size + kEnd64Size) {
    const std::uint64_t locatorOffset = endOffset - kLocator64Size;
    got = readAt(fd_, locator, sizeof locator, locatorOffset, path_);
    if (!got) return Fail(got.error());
    if (*got == sizeof locator && le32(locator) == kLocator64Signature) {
      // The locator's offset is from the archive's start; with bytes before the
      // archive, the record is found where it must be, right before the locator.
      bool found = false;
      for (const std::uint64_t candidate : {le64(locator + 8), locatorOffset - kEnd64Size}) {
        if (candidate > locatorOffset - kEnd64Size) continue;
        char record[kEnd64Size];
        got = readAt(fd_, record, sizeof record, candidate, path_);
        if (!got) return Fail(got.error());
        if (*got != sizeof record || le32(record) != kEnd64Signature) continue;
        entries = le64(record + 32);
        size = le64(record + 40);
        offset = le64(record + 48);
        directoryEnd = candidate;
        found = true;
        break;
      }
      if (!found) return Fail(invalid());
    }
  }

  if (entries > kMaxZipEntries) {
    return Fail("zip: " + std::to_string(entries) + " entries, over the limit of " + std::to_string(kMaxZipEntries));
  }
  std::uint64_t recordedEnd = 0;
  if (__builtin_add_overflow(offset, size, &recordedEnd) || recordedEnd > directoryEnd) return Fail(invalid());
  if (entries > size / kCentralHeaderSize) return Fail(invalid());
  prefix_ = directoryEnd - recordedEnd;
  directoryStart_ = offset + prefix_;
  directorySize_ = size;
  entries_ = entries;
  return {};
}

Result<ZipEntry> ZipReader::record(Window& window, std::uint64_t& at) const {
  const std::uint64_t directoryEnd = directoryStart_ + directorySize_;
  if (directoryEnd - at < kCentralHeaderSize) return Fail(invalid());
  auto fixed = window.at(at, kCentralHeaderSize);
  if (!fixed) return Fail(fixed.error());
  const char* h = fixed->data();
  if (fixed->size() < kCentralHeaderSize || le32(h) != kCentralSignature) return Fail(invalid());

  ZipEntry entry;
  const auto madeBy = le16(h + 4);
  entry.flags = le16(h + 8);
  entry.method = le16(h + 10);
  entry.crc = le32(h + 16);
  entry.compressedSize = le32(h + 20);
  entry.size = le32(h + 24);
  const std::size_t nameSize = le16(h + 28);
  const std::size_t extraSize = le16(h + 30);
  const std::size_t commentSize = le16(h + 32);
  const auto attributes = le32(h + 38);
  entry.localOffset = le32(h + 42);

  const std::uint64_t recordSize = kCentralHeaderSize + nameSize + extraSize + commentSize;
  if (directoryEnd - at < recordSize) return Fail(invalid());
  auto variable = window.at(at + kCentralHeaderSize, nameSize + extraSize);
  if (!variable) return Fail(variable.error());
  if (variable->size() < nameSize + extraSize) return Fail(invalid());
  at += recordSize;

  entry.name = variable->substr(0, nameSize);
  if (entry.name.find('\0') != std::string::npos) return Fail("zip: entry name holds a NUL byte");
  entry.path = entry.name;
  std::replace(entry.path.begin(), entry.path.end(), '\\', '/');

  // The ZIP64 extra field carries, in this order, each of the three values whose
  // 32-bit field is saturated.
  for (auto extra = variable->substr(nameSize); extra.size() >= 4;) {
    const auto id = le16(extra.data());
    const std::size_t length = le16(extra.data() + 2);
    if (length > extra.size() - 4) break;
    auto values = extra.substr(4, length);
    extra.remove_prefix(4 + length);
    if (id != kZip64Extra) continue;
    for (auto* field : {&entry.size, &entry.compressedSize, &entry.localOffset}) {
      if (*field != kSaturated32) continue;
      if (values.size() < 8) return Fail(invalid());
      *field = le64(values.data());
      values.remove_prefix(8);
    }
  }
  if (__builtin_add_overflow(entry.localOffset, prefix_, &entry.localOffset)) return Fail(invalid());

  // Directories: a name ending in "/", or the attributes of the host that made
  // the entry (MS-DOS attributes for FAT, NTFS and VFAT, NTFS also under the 11
  // that some writers use for it; the Unix mode for Unix and macOS).
  const auto host = (madeBy >> 8) & 0xff;
  const bool dosDirectory = (host == 0 || host == 10 || host == 11 || host == 14) && (attributes & 0x10) != 0;
  const bool unixDirectory = (host == 3 || host == 19) && ((attributes >> 16) & S_IFMT) == S_IFDIR;
  entry.directory = entry.path.ends_with('/') || dosDirectory || unixDirectory;
  return entry;
}

Status ZipReader::forEachEntry(const Visitor& visit) const {
  Window window(*this);
  std::uint64_t at = directoryStart_;
  for (std::uint64_t i = 0; i < entries_; ++i) {
    auto entry = record(window, at);
    if (!entry) return Fail(entry.error());
    auto more = visit(*entry);
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  return {};
}

Result<std::uint64_t> ZipReader::dataOffset(const ZipEntry& entry) const {
  char header[kLocalHeaderSize];
  auto got = readAt(fd_, header, sizeof header, entry.localOffset, path_);
  if (!got) return Fail(got.error());
  if (*got != sizeof header || le32(header) != kLocalSignature) return Fail(entryError(entry, "bad local header"));
  return entry.localOffset + kLocalHeaderSize + le16(header + 26) + le16(header + 28);
}

// Each entry spans its local header and its data. Spans must not overlap, nor
// run into the central directory: one block of data counted for many entries is
// the cheap way to declare gigabytes, and no writer does it otherwise.
Status ZipReader::checkLayout() const {
  struct Span {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t index;  // in central-directory order
  };
  std::vector<Span> spans;
  spans.reserve(static_cast<std::size_t>(entries_));
  auto walked = forEachEntry([&](const ZipEntry& entry) -> Result<bool> {
    auto data = dataOffset(entry);
    if (!data) return Fail(data.error());
    std::uint64_t end = 0;
    if (__builtin_add_overflow(*data, entry.compressedSize, &end) || end > directoryStart_) {
      return Fail(entryError(entry, "data runs into the central directory"));
    }
    spans.push_back({entry.localOffset, end, spans.size()});
    return true;
  });
  if (!walked) return walked;

  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start != b.start ? a.start < b.start : a.index < b.index; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start >= spans[i - 1].end) continue;
    const auto first = std::min(spans[i].index, spans[i - 1].index);
    const auto second = std::max(spans[i].index, spans[i - 1].index);
    std::string names[2];
    std::uint64_t index = 0;
    auto named = forEachEntry([&](const ZipEntry& entry) -> Result<bool> {
      if (index == first) names[0] = ShortEntryName(entry.name);
      if (index == second) names[1] = ShortEntryName(entry.name);
      return index++ < second;
    });
    if (!named) return named;
    return Fail("zip: the data of " + names[0] + " and " + names[1] + " overlap");
  }
  return {};
}

// One entry's data on its way to a sink: read from the file in chunks, stored
// bytes copied and Deflate inflated, every byte counted and checksummed before
// the sink sees it. Lives for one read() call, in the reader's buffers.
class ZipReader::EntryStream {
 public:
  EntryStream(const ZipReader& reader, const ZipEntry& entry, std::uint64_t start, const Sink& sink)
      : reader_(reader),
        entry_(entry),
        sink_(sink),
        at_(start),
        remaining_(entry.compressedSize),
        in_(reader.buffers_.get()),
        out_(reader.buffers_.get() + kChunkSize) {}

  Status copyStored() {
    while (remaining_ > 0) {
      auto got = readInput(room());
      if (!got) return Fail(got.error());
      if (auto emitted = emit(in_, *got); !emitted) return emitted;
    }
    return {};
  }

  Status inflate() {
    if (entry_.compressedSize == 0) return {};  // some writers store an empty file as no Deflate data at all
    z_stream stream{};
    if (::inflateInit2(&stream, -MAX_WBITS) != Z_OK) return Fail(entryError(entry_, "cannot start inflating"));
    const std::unique_ptr<z_stream, int (*)(z_stream*)> ender(&stream, ::inflateEnd);
    for (;;) {
      if (stream.avail_in == 0 && remaining_ > 0) {
        auto got = readInput(kChunkSize);
        if (!got) return Fail(got.error());
        stream.next_in = reinterpret_cast<Bytef*>(in_);
        stream.avail_in = static_cast<uInt>(*got);
      }
      const auto space = room();
      stream.next_out = reinterpret_cast<Bytef*>(out_);
      stream.avail_out = static_cast<uInt>(space);
      const int rc = ::inflate(&stream, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return Fail(entryError(entry_, "corrupt compressed data"));
      if (const auto made = space - stream.avail_out; made > 0) {
        if (auto emitted = emit(out_, made); !emitted) return emitted;
      }
      if (rc == Z_STREAM_END) return {};
    }
  }

  // Whether all the declared data came, and came whole.
  Status finish() const {
    if (produced_ < entry_.size) return Fail(entryError(entry_, "entry shorter than its declared size"));
    if (crc_ != entry_.crc) return Fail("zip: checksum error");  // the one text callers match on
    return {};
  }

 private:
  // Bytes are counted before they reach the sink, so that nothing past the
  // declared size is ever handed on.
  Status emit(const char* data, std::size_t size) {
    produced_ += size;
    if (produced_ > entry_.size) return Fail(entryError(entry_, "data larger than its declared size"));
    crc_ = libdeflate_crc32(crc_, data, size);
    return sink_(data, size);
  }

  // Asking for one byte more than is left shows a stream that runs past the declared size.
  std::size_t room() const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize - 1, entry_.size - produced_) + 1);
  }

  Result<std::size_t> readInput(std::size_t most) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(most, remaining_));
    auto got = readAt(reader_.fd_, in_, want, at_, reader_.path_);
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail(entryError(entry_, "data cut short by the end of the file"));
    at_ += *got;
    remaining_ -= *got;
    return *got;
  }

  const ZipReader& reader_;
  const ZipEntry& entry_;
  const Sink& sink_;
  std::uint64_t at_;  // in the file, of the next compressed byte
  std::uint64_t remaining_;  // compressed bytes not yet read
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  char* const in_;
  char* const out_;
};

Status ZipReader::read(const ZipEntry& entry, const Sink& sink) const {
  if (auto readable = CheckReadable(entry); !readable) return readable;
  auto start = dataOffset(entry);
  if (!start) return Fail(start.error());
  // Allocated once and never cleared: fresh buffers for each of thousands of
  // small entries cost more than inflating them.
  if (!buffers_) buffers_ = std::make_unique_for_overwrite<char[]>(2 * kChunkSize);
  EntryStream stream(*this, entry, *start, sink);
  auto streamed = entry.method == kStored ? stream.copyStored() : stream.inflate();
  if (!streamed) return streamed;
  return stream.finish();
}

Result<std::string> ZipReader::readWhole(const ZipEntry& entry, std::uint64_t maxBytes) const {
  if (entry.size > maxBytes) {
    const auto over =
        entryError(entry, std::to_string(entry.size) + " bytes, over the limit of " + std::to_string(maxBytes));
    return Fail(Error(over.text(), std::make_error_code(std::errc::file_too_large)));
  }
  std::string text;
  auto read = this->read(entry, [&](const char* data, std::size_t size) {
    text.append(data, size);
    return Status{};
  });
  if (!read) return Fail(read.error());
  return text;
}

}  // namespace tpack::detail
