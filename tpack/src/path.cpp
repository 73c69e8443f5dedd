/*
 * Normalises slash-separated paths by text alone, without touching the file system, and joins
 * components into one cleaned path. CleanPath drops empty and "." elements and lets ".." cancel
 * the element before it.
 */
#include "tpack/path.h"

#include <vector>

namespace tpack {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';

  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The test uses "<=" so that the element after the last slash is read. For example, "a/../../b"
  // keeps [..,b] and becomes "../b", while "/.." becomes "/".
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto element = path.substr(start, end - start);
    start = end + 1;

    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);  // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(element);
  }

  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> components) {
  std::string joined;
  for (const auto component : components) {
    if (component.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += component;
  }
  // Joining nothing, or only empty components, returns "" rather than CleanPath's ".".
  return joined.empty() ? joined : CleanPath(joined);
}

}  // namespace tpack
