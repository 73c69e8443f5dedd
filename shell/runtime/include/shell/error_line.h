// How every shell logs an error: one line on standard error, "ERROR: " first.
#pragma once

#include <string_view>

namespace shell {

void writeErrorLine(std::string_view line);

}  // namespace shell
