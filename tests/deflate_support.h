// Helpers of the tests of the archive's Deflate: raw inflate, and data that
// Deflate can and cannot shrink, made from fixed seeds.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <zlib.h>

namespace testing_support {

// The whole raw Deflate stream inflated; fails the test unless the stream ends,
// and ends exactly where the data does.
inline std::string inflateRaw(const std::string& deflated) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
  std::string out;
  char buffer[64 * 1024];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  stream.avail_in = static_cast<uInt>(deflated.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "the stream must end, and only at its end";
  EXPECT_EQ(stream.avail_in, 0u) << "nothing after the end of the stream";
  inflateEnd(&stream);
  return out;
}

// Bytes Deflate cannot shrink.
inline std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A config file's text, which Deflate shrinks to about a third.
inline std::string configText(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  text.reserve(size + 64);
  while (text.size() < size) {
    text += "option" + std::to_string(random() % 500) + " = " + std::to_string(random() % 100000) +
            (random() % 3 == 0 ? "  # the default\n" : "\n");
  }
  text.resize(size);
  return text;
}

}  // namespace testing_support
