#include "mod_filter.h"

#include <algorithm>
#include <optional>
#include <span>

#include "lower_case_table.h"
#include "tpack/error.h"
#include "tpack/json.h"
#include "tpack/text.h"

namespace agent {

namespace {

namespace table = lower_case_table;
using tpack::json::Kind;
using tpack::json::Value;

// What JavaScript's String.prototype.trim() takes off both ends: its white
// space and line terminators. U+0085 and U+180E are not among them.
bool isTrimmed(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000 || cp == 0xfeff;
}

bool inRanges(std::span<const table::Range> ranges, char32_t cp) {
  const auto after = std::upper_bound(ranges.begin(), ranges.end(), cp,
                                      [](char32_t value, const table::Range& range) { return value < range.first; });
  return after != ranges.begin() && cp <= std::prev(after)->last;
}

char32_t lowerCodePoint(char32_t cp) {
  const std::span runs(table::kRuns);
  const auto after = std::upper_bound(runs.begin(), runs.end(), cp,
                                      [](char32_t value, const table::Run& run) { return value < run.first; });
  if (after == runs.begin()) return cp;
  const auto& run = *std::prev(after);
  if (cp > run.last || (cp - run.first) % run.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.delta);
}

// Whether the cased letter nearest `at` in the direction `step` (+1 or -1)
// comes before anything that is neither cased nor case-ignorable. A code
// point that is both counts as ignorable, as the browser's engine treats it.
bool casedLetterBeside(std::u32string_view text, std::size_t at, std::ptrdiff_t step) {
  for (auto i = static_cast<std::ptrdiff_t>(at) + step; i >= 0 && i < std::ssize(text); i += step) {
    const char32_t cp = text[static_cast<std::size_t>(i)];
    if (inRanges(table::kCaseIgnorable, cp)) continue;
    return inRanges(table::kCased, cp);
  }
  return false;
}

// Lower case as JavaScript's toLowerCase() makes it: each code point's own
// lower case, U+0130 as "i" and a combining dot above, and capital sigma as
// final sigma at the end of a word (after a cased letter, before none, with
// case-ignorable marks and apostrophes passed over both ways).
std::u32string lowered(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t cp = text[i];
    if (cp < 0x80) {
      out.push_back(cp >= U'A' && cp <= U'Z' ? cp - U'A' + U'a' : cp);
    } else if (cp == 0x130) {
      out.append(U"i\u0307");
    } else if (cp == 0x3a3) {
      const bool final = casedLetterBeside(text, i, -1) && !casedLetterBeside(text, i, +1);
      out.push_back(final ? 0x3c2 : 0x3c3);
    } else {
      out.push_back(lowerCodePoint(cp));
    }
  }
  return out;
}

// A member's value as the page's str() takes it: text, else nothing. A later
// duplicate of the member replaces an earlier one, as in JSON.parse.
tpack::Status readText(Value& value, std::string& out) {
  out.clear();
  if (value.kind() != Kind::kString) return {};
  auto text = value.getString();
  if (!text) return tpack::Fail(text.error());
  out = std::move(*text);
  return {};
}

// The text the page searches for one entry, or nothing when it is not JSON.
std::optional<std::string> searchedText(std::string_view entry) {
  std::string text;
  auto read = tpack::json::Parse(entry, [&](Value& root) -> tpack::Status {
    const Kind kind = root.kind();
    if (kind != Kind::kObject) {
      text = "entrada no válida " + std::string(tpack::json::KindName(kind));
      return {};
    }
    std::string name, id, type;
    auto members = root.forEachMember([&](std::string_view key, Value& value) -> tpack::Status {
      if (key == "displayName") return readText(value, name);
      if (key == "id") return readText(value, id);
      if (key != "source") return {};
      type.clear();  // a source that is no object has no type
      if (value.kind() != Kind::kObject) return {};
      return value.forEachMember([&](std::string_view inner, Value& member) -> tpack::Status {
        return inner == "type" ? readText(member, type) : tpack::Status();
      });
    });
    if (!members) return members;
    text = name + " " + id + " " + type;
    return {};
  });
  if (!read) return std::nullopt;
  return text;
}

}  // namespace

ModFilter::ModFilter(std::string_view query) {
  const auto text = tpack::DecodeUtf8(query);
  const auto first = std::find_if_not(text.begin(), text.end(), isTrimmed);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), isTrimmed).base();
  if (first < last) query_ = lowered(std::u32string_view(first, last));
}

bool ModFilter::matches(std::string_view entry) const {
  if (query_.empty()) return true;
  const auto text = searchedText(entry);
  if (!text) return false;
  // The page looks for the query among UTF-16 code units, here among code
  // points. Both are whole, well-formed texts, so a match can neither start
  // nor end inside a surrogate pair, and the two searches agree.
  return lowered(tpack::DecodeUtf8(*text)).find(query_) != std::u32string::npos;
}

}  // namespace agent
