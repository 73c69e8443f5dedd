/*
 * Prints one "ERROR: " line to stderr; %.*s handles views without a terminator.
 */
#include "shell/error_line.h"

#include <cstdio>

namespace shell {

void writeErrorLine(std::string_view line) {
  std::fprintf(stderr, "ERROR: %.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace shell
