// Filling in a shell adapter script (shell/page_interface.md): each adapter
// names the bound operations where it says __TAVRO_OPERATIONS__ in its loop.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tpack/json.h"

namespace shell {

inline std::string withOperations(std::string_view adapter, std::span<const std::string_view> operations) {
  std::string names = "[";
  for (const auto name : operations) {
    if (names.size() > 1) names += ",";
    tpack::json::AppendQuoted(names, name);
  }
  names += "]";
  std::string script(adapter);
  // The placeholder also stands in the adapter's opening comment: take the loop's.
  constexpr std::string_view kPlaceholder = "__TAVRO_OPERATIONS__";
  if (const auto at = script.find(kPlaceholder, script.find("for (const name of")); at != std::string::npos) {
    script.replace(at, kPlaceholder.size(), names);
  }
  return script;
}

}  // namespace shell
