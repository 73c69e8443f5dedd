/*
 * Tests the schema-driven writer. Each Schema specialization lists a struct's members as
 * field(name, member pointer, optional Omit). Marshal and MarshalAppend walk those members in
 * tuple order to produce compact or two-space indented text. Nested records, maps, text lists and
 * raw values are written recursively. AppendQuoted escapes strings, and Writer::raw checks a raw
 * value and re-emits it.
 */
#include <gtest/gtest.h>

#include <map>

#include "test_support.h"
#include "tpack/json.h"

namespace {

using tpack::json::RawJSON;
using tpack::json::Style;
using tpack::json::TextList;

// names is a TextList, which the tests show written as null when absent and as [] when set to an
// empty list.
struct Inner {
  bool flag = false;
  TextList names;
};

struct Outer {
  std::string title;
  std::int64_t count = 0;
  Inner inner;
  // std::map orders keys by byte value, so "B" is written before "a" and "b".
  std::map<std::string, std::string> tags;
  RawJSON extra;
  TextList hidden;
  std::string note;
};

}  // namespace

template <>
struct tpack::json::Schema<Inner> {
  static constexpr auto members = std::tuple{field("flag", &Inner::flag), field("names", &Inner::names)};
};

template <>
struct tpack::json::Schema<Outer> {
  // The tuple order is the output order. Omit::kWhenEmpty drops a member that is absent or empty,
  // instead of writing null or "".
  static constexpr auto members = std::tuple{
      field("title", &Outer::title),
      field("count", &Outer::count),
      field("inner", &Outer::inner),
      field("tags", &Outer::tags),
      field("extra", &Outer::extra),
      field("hidden", &Outer::hidden, Omit::kWhenEmpty),
      field("note", &Outer::note, Omit::kWhenEmpty),
  };
};

namespace {

std::string quoted(std::string_view text) {
  std::string out;
  tpack::json::AppendQuoted(out, text);
  return out;
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\u00e9 \U0001F600 \u65e5", "\"caf\u00e9 \U0001F600 \u65e5\""},
      {"/", R"("/")"},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},  // truncated sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},  // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << "input: " << c.in;
}

// names is an engaged empty list, and tags are inserted out of key order, so the output shows the
// map's own ordering.
Outer sample() {
  Outer o;
  o.title = "T";
  o.count = -7;
  o.inner.flag = true;
  o.inner.names = std::vector<std::string>{};
  o.tags = {{"b", "2"}, {"B", "upper"}, {"a", "1"}};
  o.extra = RawJSON(R"({ "z" : [ 1 ,  {} , [ ] ], "a":null })");
  return o;
}

// Empty containers stay on one line. The raw extra value is reindented to its depth but keeps its
// member order, "z" before "a", unlike the sorted map.
TEST(JsonWriter, IndentsTwoSpacesWithEmptyContainersOnOneLine) {
  EXPECT_EQ(tpack::json::Marshal(sample(), Style::kIndented).value(),
            "{\n"
            "  \"title\": \"T\",\n"
            "  \"count\": -7,\n"
            "  \"inner\": {\n"
            "    \"flag\": true,\n"
            "    \"names\": []\n"
            "  },\n"
            "  \"tags\": {\n"
            "    \"B\": \"upper\",\n"
            "    \"a\": \"1\",\n"
            "    \"b\": \"2\"\n"
            "  },\n"
            "  \"extra\": {\n"
            "    \"z\": [\n"
            "      1,\n"
            "      {},\n"
            "      []\n"
            "    ],\n"
            "    \"a\": null\n"
            "  }\n"
            "}");
}

TEST(JsonWriter, CompactHasNoWhiteSpace) {
  EXPECT_EQ(tpack::json::Marshal(sample(), Style::kCompact).value(),
            R"({"title":"T","count":-7,"inner":{"flag":true,"names":[]},"tags":{"B":"upper","a":"1","b":"2"},)"
            R"("extra":{"z":[1,{},[]],"a":null}})");
}

// A wrapper's head written first stays in front, and the document after it is
// the one Marshal makes, in either style.
TEST(JsonWriter, AppendsTheDocumentAfterWhatTheStringHolds) {
  const std::string head = R"({"ok":true,"result":)";
  for (const auto style : {Style::kCompact, Style::kIndented}) {
    std::string out = head;
    ASSERT_TRUE(tpack::json::MarshalAppend(out, sample(), style).has_value());
    EXPECT_EQ(out, head + tpack::json::Marshal(sample(), style).value());
  }
}

// A default Outer writes absent names and extra as null. hidden (absent) and note (empty) are left
// out.
TEST(JsonWriter, AbsentValuesAreNullAndOmittableOnesLeftOut) {
  Outer o;  // names absent, extra absent, hidden absent, note empty
  EXPECT_EQ(tpack::json::Marshal(o, Style::kCompact).value(),
            R"({"title":"","count":0,"inner":{"flag":false,"names":null},"tags":{},"extra":null})");
  o.hidden = std::vector<std::string>{};  // empty counts as empty too
  o.note = "n";
  EXPECT_EQ(tpack::json::Marshal(o, Style::kCompact).value(),
            R"({"title":"","count":0,"inner":{"flag":false,"names":null},"tags":{},"extra":null,"note":"n"})");
}

TEST(JsonWriter, RawValuesKeepTheirTokens) {
  const std::string raw =
      "[\n\t{ \"v\" : 1.50, \"e\": 1e2, \"E\": -0.0E-3, \"s\": \"caf\\u00e9 \\/ \\\"q\\\"\",\n"
      "     \"dup\": 1, \"dup\": 2 } ,\n  \"<a href>&\u2028\", true, false, null ]";
  Outer o;
  o.extra = RawJSON(raw);
  const auto text = tpack::json::Marshal(o, Style::kIndented).value();
  EXPECT_NE(text.find("  \"extra\": [\n"
                      "    {\n"
                      "      \"v\": 1.50,\n"
                      "      \"e\": 1e2,\n"
                      "      \"E\": -0.0E-3,\n"
                      "      \"s\": \"caf\\u00e9 \\/ \\\"q\\\"\",\n"
                      "      \"dup\": 1,\n"
                      "      \"dup\": 2\n"
                      "    },\n"
                      "    \"\\u003ca href\\u003e\\u0026\\u2028\",\n"
                      "    true,\n"
                      "    false,\n"
                      "    null\n"
                      "  ]"),
            std::string::npos)
      << text;
}

TEST(JsonWriter, RawKeysAreEscapedLikeValues) {
  Outer o;
  o.extra = RawJSON(R"({"<k>":"&"})");
  EXPECT_NE(tpack::json::Marshal(o, Style::kCompact).value().find(R"("extra":{"\u003ck\u003e":"\u0026"})"),
            std::string::npos);
}

// A raw scalar is written unchanged except for surrounding spaces, which the two erase calls strip
// from the expected text.
TEST(JsonWriter, RawScalarsAreWrittenAsTheyStand) {
  for (const std::string_view raw : {"0", "-12.5e+3", "\"x\"", "true", "null", "  \"pad\"  "}) {
    tpack::json::Writer out(Style::kCompact);
    ASSERT_TRUE(out.raw(raw).has_value()) << raw;
    std::string expected(raw);
    expected.erase(0, expected.find_first_not_of(' '));
    expected.erase(expected.find_last_not_of(' ') + 1);
    EXPECT_EQ(out.text(), expected);
  }
}

// Empty input, a trailing comma, a missing colon, two values, single quotes, a leading zero and an
// unclosed array each fail the whole Marshal.
TEST(JsonWriter, InvalidRawValueFailsTheWrite) {
  for (const std::string_view raw : {"", "[1,]", "{\"a\" 1}", "[1] [2]", "'x'", "01", "[1, 2"}) {
    Outer o;
    o.extra = RawJSON(std::string(raw));
    EXPECT_ERROR_PREFIX(tpack::json::Marshal(o, Style::kIndented), "json: raw value: syntax error");
  }
}

}  // namespace
