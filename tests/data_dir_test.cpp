/*
 * Checks the order in which studio::dataDir picks the data folder from four environment variables,
 * and that a folder joined onto its result has no doubled separator. Environment snapshots those
 * variables and puts them back when it goes out of scope, so each case can set and unset them
 * freely.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "studio/data_dir.h"
#include "tpack/path.h"

namespace {

// Sets the four variables dataDir reads, and puts them back afterwards.
class Environment {
 public:
  // The order here matches saved_, which keeps one slot per name at the same index.
  static constexpr const char* kNames[] = {"TAVROSTUDIO_DIR", "TAVROMODPACK_DIR", "HOME", "APPDATA"};

  Environment() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      // Variables unset at the start stay nullopt, so the destructor unsets them again instead of
      // leaving them empty.
      if (const char* value = std::getenv(kNames[i])) saved_[i] = value;
    }
  }
  ~Environment() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) set(kNames[i], saved_[i]);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::optional<std::string> saved_[std::size(kNames)];
};

TEST(DataDir, AppliesTheFirstRuleThatHolds) {
  using Value = std::optional<std::string>;
  struct Case {
    Value studio, modpack, home, appData;
    std::string expected;
  };
  const std::nullopt_t unset = std::nullopt;
  // Traced on the eighth case: neither studio variable is set and HOME is, so APPDATA "/ad/" is
  // joined with tavro/tavromodpack without a doubled slash; with APPDATA empty,
  // HOME/AppData/Roaming is used instead.
  const Case cases[] = {
      {"/s", "/m", "/home/u", "/ad", "/s"},
      {"", "/m", "/home/u", "/ad", "/m"},  // set but empty counts as unset
      {"   ", "/m", "/home/u", unset, "   "},  // spaces are a value, used unchanged
      {"/s//x/", unset, unset, unset, "/s//x/"},  // environment values are not cleaned
      {unset, "rel/dir/", "/home/u", unset, "rel/dir/"},
      {unset, unset, unset, "/ad", "tavromodpack"},  // no home: APPDATA is not looked at
      {unset, unset, "", "/ad", "tavromodpack"},
      {unset, unset, "/home/u", "/ad/", "/ad/tavro/tavromodpack"},
      {unset, unset, "/home/u", "", "/home/u/AppData/Roaming/tavro/tavromodpack"},
      {unset, unset, "/home/u/", unset, "/home/u/AppData/Roaming/tavro/tavromodpack"},
  };
  Environment restore;
  for (const auto& c : cases) {
    Environment::set("TAVROSTUDIO_DIR", c.studio);
    Environment::set("TAVROMODPACK_DIR", c.modpack);
    Environment::set("HOME", c.home);
    Environment::set("APPDATA", c.appData);
    EXPECT_EQ(studio::dataDir(), c.expected);
  }
}

TEST(DataDir, WorkspaceFormedFromATrailingSeparatorIsClean) {
  Environment restore;
  Environment::set("TAVROSTUDIO_DIR", "/data/studio/");
  // dataDir hands back "/data/studio/" unchanged, so it is JoinPath that drops the extra
  // separator.
  EXPECT_EQ(tpack::JoinPath({studio::dataDir(), "workspace"}), "/data/studio/workspace");
}

}  // namespace
