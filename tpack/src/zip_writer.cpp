#include "zip_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "tpack/file_io.h"
#include "tpack/unique_fd.h"

namespace tpack::detail {
namespace {

constexpr std::size_t kBufferSize = 256 * 1024;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kUtf8Names = 0x800;  // general purpose bit 11
// "Made by" Windows NTFS, ZIP 2.0. With a DOS/FAT origin Info-ZIP's unzip reads
// names as code page 437 even when they are flagged UTF-8; with a Unix origin it
// and bsdtar would apply the zero attributes as mode 0600. NTFS with zero
// attributes gives UTF-8 names and the extractor's default modes everywhere.
constexpr std::uint16_t kVersionMadeBy = (10u << 8) | 20u;
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kVersionNeededZip64 = 45;
constexpr std::uint32_t kMax32 = 0xffffffff;
constexpr std::uint16_t kMax16 = 0xffff;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// Little-endian fields, appended to a record.
class Record {
 public:
  Record& u16(std::uint64_t value) { return put(value, 2); }
  Record& u32(std::uint64_t value) { return put(value, 4); }
  Record& u64(std::uint64_t value) { return put(value, 8); }
  Record& bytes(std::string_view text) {
    data_.append(text);
    return *this;
  }
  const std::string& data() const { return data_; }

 private:
  Record& put(std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) data_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return *this;
  }
  std::string data_;
};

}  // namespace

ZipWriter::ZipWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)), buffer_(kBufferSize) {}

Status ZipWriter::beginEntry(std::string_view name, bool zip64) {
  name_ = name;
  zip64_ = zip64;
  localHeader_ = flushed_ + buffered_;
  // CRC-32 and sizes are zero until endEntry fills them in; a ZIP64 entry keeps
  // its sizes in the extra field and marks the 32-bit ones as found there.
  Record header;
  header.u32(0x04034b50).u16(zip64 ? kVersionNeededZip64 : kVersionNeeded).u16(kUtf8Names).u16(kMethodDeflate);
  header.u16(0).u16(0).u32(0).u32(zip64 ? kMax32 : 0).u32(zip64 ? kMax32 : 0);
  header.u16(name.size()).u16(zip64 ? 20 : 0).bytes(name);
  if (zip64) header.u16(kZip64ExtraId).u16(16).u64(0).u64(0);
  dataStart_ = localHeader_ + header.data().size();
  return append(header.data().data(), header.data().size());
}

Status ZipWriter::write(const unsigned char* data, std::size_t size) { return append(data, size); }

Status ZipWriter::endEntry(std::uint64_t size, std::uint32_t crc) {
  const std::uint64_t compressed = flushed_ + buffered_ - dataStart_;
  if (!zip64_ && (size >= kMax32 || compressed >= kMax32)) {
    return Fail("zip: " + name_ + " grew past 4 GiB while it was archived");
  }
  Record sizes;
  if (zip64_) {
    if (auto written = patch(localHeader_ + 14, Record().u32(crc).data()); !written) return written;
    sizes.u64(size).u64(compressed);
    if (auto written = patch(localHeader_ + 30 + name_.size() + 4, sizes.data()); !written) return written;
  } else {
    sizes.u32(crc).u32(compressed).u32(size);
    if (auto written = patch(localHeader_ + 14, sizes.data()); !written) return written;
  }

  // In the central directory the ZIP64 extra field holds, in this order, those
  // of the sizes and the offset that do not fit 32 bits.
  const bool bigSize = zip64_ || size >= kMax32;
  const bool bigCompressed = zip64_ || compressed >= kMax32;
  const bool farOffset = localHeader_ >= kMax32;
  Record extra;
  if (bigSize) extra.u64(size);
  if (bigCompressed) extra.u64(compressed);
  if (farOffset) extra.u64(localHeader_);
  Record record;
  record.u32(0x02014b50).u16(kVersionMadeBy).u16(extra.data().empty() ? kVersionNeeded : kVersionNeededZip64);
  record.u16(kUtf8Names).u16(kMethodDeflate).u16(0).u16(0).u32(crc);
  record.u32(bigCompressed ? kMax32 : compressed).u32(bigSize ? kMax32 : size);
  record.u16(name_.size()).u16(extra.data().empty() ? 0 : 4 + extra.data().size()).u16(0);
  record.u16(0).u16(0).u32(0).u32(farOffset ? kMax32 : localHeader_).bytes(name_);
  if (!extra.data().empty()) record.u16(kZip64ExtraId).u16(extra.data().size()).bytes(extra.data());
  central_ += record.data();
  ++entries_;
  return {};
}

Status ZipWriter::finish() {
  const std::uint64_t directoryStart = flushed_ + buffered_;
  const std::uint64_t directorySize = central_.size();
  if (auto written = append(central_.data(), central_.size()); !written) return written;
  if (entries_ >= kMax16 || directoryStart >= kMax32 || directorySize >= kMax32) {
    const std::uint64_t zip64End = flushed_ + buffered_;
    Record end;
    end.u32(0x06064b50).u64(44).u16(kVersionMadeBy).u16(kVersionNeededZip64).u32(0).u32(0);
    end.u64(entries_).u64(entries_).u64(directorySize).u64(directoryStart);
    end.u32(0x07064b50).u32(0).u64(zip64End).u32(1);  // the locator
    if (auto written = append(end.data().data(), end.data().size()); !written) return written;
  }
  Record end;
  end.u32(0x06054b50).u16(0).u16(0).u16(std::min<std::uint64_t>(entries_, kMax16));
  end.u16(std::min<std::uint64_t>(entries_, kMax16)).u32(std::min<std::uint64_t>(directorySize, kMax32));
  end.u32(std::min<std::uint64_t>(directoryStart, kMax32)).u16(0);
  if (auto written = append(end.data().data(), end.data().size()); !written) return written;
  return flush();
}

Status ZipWriter::append(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (buffered_ + size > buffer_.size()) {
    if (auto flushed = flush(); !flushed) return flushed;
    if (size >= buffer_.size()) {  // a large piece goes to the file as it is
      if (!WriteAll(fd_, reinterpret_cast<const char*>(bytes), size)) return Fail(SystemError("write", path_, errno));
      flushed_ += size;
      return {};
    }
  }
  if (size > 0) std::memcpy(buffer_.data() + buffered_, bytes, size);
  buffered_ += size;
  return {};
}

Status ZipWriter::flush() {
  if (!WriteAll(fd_, reinterpret_cast<const char*>(buffer_.data()), buffered_)) {
    return Fail(SystemError("write", path_, errno));
  }
  flushed_ += buffered_;
  buffered_ = 0;
  return {};
}

Status ZipWriter::patch(std::uint64_t at, const std::string& bytes) {
  if (at >= flushed_) {  // a header is appended whole, so it is all in the buffer or all in the file
    std::memcpy(buffer_.data() + (at - flushed_), bytes.data(), bytes.size());
    return {};
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("write", path_, errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tpack::detail
