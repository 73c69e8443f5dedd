// Small text helpers that the library and the programs above it share: hex
// digits, UTF-8 decoding, and letter case of ASCII only (names, extensions and
// keys the studio compares are ASCII by their format; no locale is consulted).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tpack {

// The bytes as lowercase hex digits, two per byte: a digest, a token.
std::string HexLower(std::span<const unsigned char> bytes);

// The value of one hex digit of either case, or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "A" to "Z" as "a" to "z"; every other byte as it is.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiLowered(std::string_view text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// UTF-8 as Unicode defines it well-formed: no overlong forms, no surrogates,
// nothing above U+10FFFF.
struct Utf8Sequence {
  std::size_t length;  // 0 when no well-formed sequence starts there
  char32_t codePoint;
};
// The sequence at the front of `text`.
Utf8Sequence Utf8SequenceAt(std::string_view text);
// The offset of the first byte that starts no well-formed sequence, or npos.
std::size_t FirstInvalidUtf8(std::string_view text);
// The code points of `text`, with one U+FFFD for each byte that starts no
// well-formed sequence.
std::u32string DecodeUtf8(std::string_view text);
// Appends `codePoint` (a Unicode scalar value) as UTF-8.
void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace tpack
