/*
 * Checks agent::ModFilter against the case list in the file named by MOD_FILTER_CASES, which the
 * page's browser test also runs, and against entry text that is not JSON. sharedCases reads the
 * file's "cases" array into Case records and keeps each entry as its raw JSON text. The first test
 * then expects every case's match result to equal the recorded one.
 */
#include "mod_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tpack/file_io.h"
#include "tpack/json.h"

namespace {

using tpack::json::Value;

// One shared case: the query, the mod entry it is tested against, the expected answer, and a note
// printed when the answer differs.
struct Case {
  std::string query;
  std::string entry;  // the exact JSON text, as a pack's mods hold it
  bool matches = false;
  std::string note;
};

// The cases the page's browser test runs too, so that both sides answer
// every one of them alike.
tpack::Result<std::vector<Case>> sharedCases() {
  auto text = tpack::ReadFile(MOD_FILTER_CASES);
  if (!text) return tpack::Fail(text.error());
  std::vector<Case> cases;
  auto read = tpack::json::Parse(*text, [&](Value& root) {
    return root.forEachMember([&](std::string_view key, Value& list) -> tpack::Status {
      // Top-level members other than "cases" are skipped without error.
      if (key != "cases") return {};
      return list.forEachElement([&](Value& item) {
        // The record is added before its members are read, so a case that omits "matches" keeps
        // false.
        auto& c = cases.emplace_back();
        return item.forEachMember([&](std::string_view member, Value& value) -> tpack::Status {
          if (member == "matches") {
            auto flag = value.getBoolean();
            if (!flag) return tpack::Fail(flag.error());
            c.matches = *flag;
            return {};
          }
          // Only "entry" is kept as raw text, so the filter sees exactly the bytes a pack holds.
          // Every other member must be a JSON string, and any member not named "entry" or "query"
          // is stored in note.
          auto got = member == "entry" ? value.rawText() : value.getString();
          if (!got) return tpack::Fail(got.error());
          (member == "entry" ? c.entry : member == "query" ? c.query : c.note) = std::move(*got);
          return {};
        });
      });
    });
  });
  if (!read) return tpack::Fail(read.error());
  return cases;
}

TEST(ModFilter, AnswersTheSharedCasesAsThePageDoes) {
  const auto cases = sharedCases();
  ASSERT_TRUE(cases) << cases.error().text();
  // Guards against a case file that still parses but has lost most of its cases, since an empty
  // list would pass the loop below.
  ASSERT_GE(cases->size(), 50u);
  for (const auto& c : *cases) {
    EXPECT_EQ(agent::ModFilter(c.query).matches(c.entry), c.matches)
        << c.note << "\n  query: " << c.query << "\n  entry: " << c.entry;
  }
}

TEST(ModFilter, TextThatIsNotJsonPassesOnlyAnEmptyQuery) {
  // A cut-off object, an empty text and a single-quoted string: none of these parses as JSON.
  for (const std::string_view entry : {"{\"id\": \"cut", "", "'single'"}) {
    // A query of only a space must still let them through.
    EXPECT_TRUE(agent::ModFilter(" ").matches(entry)) << entry;
    EXPECT_FALSE(agent::ModFilter("cut").matches(entry)) << entry;
    EXPECT_FALSE(agent::ModFilter("entrada").matches(entry)) << entry;
  }
}

}  // namespace
