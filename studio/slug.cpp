#include "studio/slug.h"

#include "tpack/text.h"

namespace studio {
namespace {

// Unicode's simple lower-case mapping, as far as a slug can tell: only mappings
// that end in a character the slug keeps matter, and besides "A"-"Z" those are
// KELVIN SIGN -> k and LATIN CAPITAL LETTER I WITH DOT ABOVE -> i. Every other
// code point either lower-cases to one the slug drops or stays itself (checked
// against UnicodeData.txt by the tests).
char32_t simpleLower(char32_t cp) {
  if (cp >= U'A' && cp <= U'Z') return cp - U'A' + U'a';
  if (cp == 0x212a) return U'k';
  if (cp == 0x0130) return U'i';
  return cp;
}

// Unicode's White_Space property.
bool isWhiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

bool keptInSlug(char32_t cp) {
  return (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || cp == U'-' || cp == U'_';
}

}  // namespace

std::string slugify(std::string_view text) {
  auto points = tpack::DecodeUtf8(text);
  for (auto& cp : points) cp = simpleLower(cp);

  std::size_t begin = 0, end = points.size();
  while (begin < end && isWhiteSpace(points[begin])) ++begin;
  while (end > begin && isWhiteSpace(points[end - 1])) --end;

  std::string slug;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t cp = points[i] == U' ' ? U'-' : points[i];
    if (keptInSlug(cp)) slug += static_cast<char>(cp);
  }
  return slug;
}

}  // namespace studio
