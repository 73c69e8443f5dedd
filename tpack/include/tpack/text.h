// Small text helpers that the library and the programs above it share: hex
// digits, and letter case of ASCII only (names, extensions and keys the
// studio compares are ASCII by their format; no locale is consulted).
#pragma once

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

}  // namespace tpack
