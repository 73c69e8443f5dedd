// Archives for tests, written by Python's zipfile: a ZIP writer nobody here wrote.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "tpack/json.h"

namespace testing_support {

// Name and content of each entry, in order; a name ending in "/" is a folder.
using ZipEntries = std::vector<std::vector<std::string>>;

// Writes the entries stored (uncompressed) when `stored`, so that a test can
// find and spoil an entry's bytes; deflated otherwise.
inline void writeZip(const std::string& path, const ZipEntries& entries, bool stored = false) {
  const auto spec = path + ".entries.json";
  spit(spec, tpack::json::Marshal(entries, tpack::json::Style::kCompact).value());
  const std::string script =
      "import json, sys, zipfile\n"
      "entries = json.load(open(sys.argv[2], encoding='utf-8'))\n"
      "method = zipfile.ZIP_STORED if sys.argv[3] == '1' else zipfile.ZIP_DEFLATED\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', method) as z:\n"
      "    for name, content in entries:\n"
      "        z.writestr(name, content.encode('utf-8'))\n";
  spit(path + ".py", script);
  const auto command = "python3 '" + path + ".py' '" + path + "' '" + spec + "' " + (stored ? "1" : "0");
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::remove(spec.c_str());
  std::remove((path + ".py").c_str());
}

// Flips the case of `marker`, which must stand in a stored entry's data: the
// archive stays well-formed and only the entry's checksum tells.
inline void spoil(const std::string& path, const std::string& marker) {
  auto bytes = slurp(path);
  const auto at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  for (std::size_t i = at; i < at + marker.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x20);
  spit(path, bytes);
}

}  // namespace testing_support
