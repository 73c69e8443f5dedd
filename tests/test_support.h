// Helpers shared by the tests: temporary folders, fixed clocks, and assertions
// on error texts where the text is the contract.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tpack/clock.h"
#include "tpack/error.h"

namespace testing_support {

// A fresh folder under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void spit(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names in a folder, sorted: what a test compares to tell that nothing was
// left behind.
inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// 2026-12-14T05:50:42Z plus `offset` seconds.
inline std::chrono::system_clock::time_point at(int offset = 0) {
  using namespace std::chrono;
  return sys_days{year{2026} / December / 14} + hours{5} + minutes{50} + seconds{42 + offset};
}

inline tpack::Clock fixedClock(int offset = 0) {
  return [offset] { return at(offset); };
}

// A clock that moves one second forward at each reading, from at(0).
inline tpack::Clock steppingClock() {
  auto readings = std::make_shared<int>(0);
  return [readings] { return at((*readings)++); };
}

// Whether `result` failed with exactly `text`, or with a text that begins with it.
template <class R>
testing::AssertionResult failsWith(const R& result, std::string_view text, bool wholeText) {
  if (result.has_value()) return testing::AssertionFailure() << "expected an error, got success";
  const auto& actual = result.error().text();
  if (wholeText ? actual == text : actual.starts_with(text)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "error text: \"" << actual << "\"\n  expected " << (wholeText ? "" : "prefix ")
                                     << "\"" << text << "\"";
}

}  // namespace testing_support

// The operation failed with exactly this text (the text is the contract).
#define EXPECT_ERROR_TEXT(result, text) EXPECT_TRUE(::testing_support::failsWith((result), (text), true))
// The operation failed with a text that begins with `prefix`.
#define EXPECT_ERROR_PREFIX(result, prefix) EXPECT_TRUE(::testing_support::failsWith((result), (prefix), false))
