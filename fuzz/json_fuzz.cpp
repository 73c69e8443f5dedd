// Fuzzes the JSON layer against an independent parser, nlohmann::json:
//   - both agree on which inputs are JSON (but for limits simdjson keeps and
//     nlohmann does not: integers beyond 64 bits, numbers beyond a double's
//     range, nesting past 1024; and
//     nlohmann takes a NUL byte for the end of its input, where JSON has none);
//   - a value read raw and written back is the same JSON value, and writing what
//     was written changes nothing more;
//   - a manifest read, written and read again is the same record but for the
//     layout of its raw members, and its text is then stable.
#include <cmath>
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

// Whether the input holds a number past simdjson's limits: an integer beyond 64
// bits, or a number beyond a double's range. nlohmann reads both (as doubles).
bool hasNumberBeyondLimits(std::string_view text) {
  struct Finder : nlohmann::json_sax<nlohmann::json> {
    bool found = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t value, const string_t& token) override {
      found = found || !std::isfinite(value) || token.find_first_of(".eE") == string_t::npos;
      return true;
    }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }
  } finder;
  (void)nlohmann::json::sax_parse(text, &finder);
  return finder.found;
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

  const bool ours = tpack::json::CheckSyntax(text).has_value();
  const bool theirs = nlohmann::json::accept(text);
  if (ours != theirs) {
    const auto error = ours ? std::string() : tpack::json::CheckSyntax(text).error().text();
    const bool knownLimit = !ours && ((error.ends_with("invalid number") && hasNumberBeyondLimits(text)) ||
                                      error.ends_with("nesting too deep") || text.find('\0') != text.npos);
    check(knownLimit);
  }
  if (!ours) return 0;

  for (const auto style : {Style::kCompact, Style::kIndented}) {
    const auto written = rewrite(text, style);
    check(nlohmann::json::parse(written) == nlohmann::json::parse(text));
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
