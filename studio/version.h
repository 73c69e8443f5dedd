// The studio's version, as the page, the window and the program file report it.
#pragma once

#include <string_view>

namespace studio {

inline constexpr std::string_view kVersion = "1.0.0";

}  // namespace studio
