/*
 * Provides ASCII-only case helpers and UTF-8 decoding built on the utf8 library. Utf8SequenceAt
 * decodes a single sequence at the start of the text, and DecodeUtf8 repeats it across the whole
 * string.
 */
#include "tpack/text.h"

#include <utf8.h>

namespace tpack {

std::string HexLower(std::span<const unsigned char> bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const unsigned char byte : bytes) {
    // The high nibble is written first, so byte 0x3a becomes "3a".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xf];
  }
  return hex;
}

std::string AsciiLowered(std::string_view text) {
  std::string lowered(text);
  // Only ASCII letters change, and multibyte UTF-8 bytes pass through as they are.
  for (auto& c : lowered) c = AsciiLower(c);
  return lowered;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

Utf8Sequence Utf8SequenceAt(std::string_view text) {
  // A well-formed sequence is at most four bytes; what follows them does not
  // matter, so the check stops there.
  const auto window = text.substr(0, 4);
  // Returns a length of zero when the text is empty or its first sequence is malformed. Callers
  // use a zero length to tell that case apart.
  if (window.empty() || utf8::find_invalid(window.begin(), window.end()) == window.begin()) return {0, 0};
  auto it = window.begin();
  const auto codePoint = utf8::unchecked::next(it);
  return {static_cast<std::size_t>(it - window.begin()), static_cast<char32_t>(codePoint)};
}

std::size_t FirstInvalidUtf8(std::string_view text) {
  const auto invalid = utf8::find_invalid(text.begin(), text.end());
  // Returns npos when every byte belongs to a valid sequence.
  return invalid == text.end() ? std::string_view::npos : static_cast<std::size_t>(invalid - text.begin());
}

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto sequence = Utf8SequenceAt(text);
    // An invalid byte becomes U+FFFD and only one byte is skipped, so decoding resumes at the very
    // next byte. For example, "\xffA" decodes to U+FFFD followed by 'A'.
    out.push_back(sequence.length == 0 ? U'\ufffd' : sequence.codePoint);
    text.remove_prefix(sequence.length == 0 ? 1 : sequence.length);
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t codePoint) { utf8::append(codePoint, out); }

}  // namespace tpack
