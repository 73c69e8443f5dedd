// Fuzzes the JSON layer against an independent parser, nlohmann::json:
//   - both agree on which inputs are JSON, but for where either departs from
//     the grammar: nlohmann refuses numbers beyond a double's range and lone
//     surrogate escapes, we refuse nesting past kMaxDepth, and nlohmann takes a
//     NUL byte for the end of its input, where JSON has none;
//   - a value read raw and written back is the same JSON value, and writing what
//     was written changes nothing more;
//   - a manifest read, written and read again is the same record but for the
//     layout of its raw members, and its text is then stable.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "tpack/json.h"
#include "tpack/manifest.h"

namespace {

using tpack::json::RawJSON;
using tpack::json::Style;

void check(bool condition) {
  if (!condition) std::abort();
}

// Why nlohmann refuses the input, or "" when it reads it.
std::string theirError(std::string_view text) {
  try {
    (void)nlohmann::json::parse(text);
    return {};
  } catch (const nlohmann::json::exception& error) {  // parse_error, or out_of_range for an overflow
    return error.what();
  }
}

std::string rewrite(std::string_view text, Style style) {
  auto raw = tpack::json::Unmarshal<RawJSON>(text);
  check(raw.has_value() && !raw->absent());
  tpack::json::Writer out(style);
  check(out.raw(*raw->text).has_value());
  return out.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto checked = tpack::json::CheckSyntax(text);
  const bool ours = checked.has_value();
  const auto refusal = theirError(text);
  const bool theirs = refusal.empty();
  if (ours && !theirs) {
    // JSON allows numbers past a double's range and lone surrogate escapes;
    // nlohmann refuses both.
    check(refusal.find("number overflow") != std::string::npos || refusal.find("surrogate") != std::string::npos);
  } else if (!ours && theirs) {
    const auto& error = checked.error().text();
    check(error.ends_with("nesting too deep") || text.find('\0') != text.npos);
  }
  if (!ours) return 0;

  for (const auto style : {Style::kCompact, Style::kIndented}) {
    const auto written = rewrite(text, style);
    if (theirs) check(nlohmann::json::parse(written) == nlohmann::json::parse(text));
    check(rewrite(written, style) == written);
  }

  if (auto manifest = tpack::ParseManifest(text)) {
    const auto encoded = tpack::EncodeManifest(*manifest);
    check(encoded.has_value());
    const auto again = tpack::ParseManifest(*encoded);
    check(again.has_value());
    // Raw members come back re-laid out (an absent one as null); the rest is equal.
    auto comparable = *again;
    comparable.Mods = manifest->Mods;
    comparable.Repositories = manifest->Repositories;
    check(comparable == *manifest);
    check(tpack::EncodeManifest(*again).value() == *encoded);
  }
  return 0;
}
