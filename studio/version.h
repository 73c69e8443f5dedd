// The studio's version, as the page, the window and the program file report it.
#pragma once

#include "tavro/version.h"

namespace studio {

inline constexpr std::string_view kVersion = tavro::kVersion;

}  // namespace studio
