// The studio's version, as the page, the window and the program file report it,
// and the two options every program of the studio answers the same way.
#pragma once

#include <cstdio>
#include <string_view>

#include "tavro/version.h"

namespace studio {

inline constexpr std::string_view kVersion = tavro::kVersion;

// Answers `arg` when it is -h or --help (prints `help`) or --version (prints
// "PROGRAM VERSION"), on standard output; whether it was one of them, in which
// case the program exits with status 0.
inline bool answerHelpOrVersion(std::string_view arg, std::string_view program, std::string_view help) {
  if (arg == "-h" || arg == "--help") {
    std::fwrite(help.data(), 1, help.size(), stdout);
    return true;
  }
  if (arg == "--version") {
    std::printf("%.*s %.*s\n", static_cast<int>(program.size()), program.data(), static_cast<int>(kVersion.size()),
                kVersion.data());
    return true;
  }
  return false;
}

}  // namespace studio
