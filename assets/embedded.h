// Files built into the programs: the page (frontend/dist) for every shell, and
// each shell's own scripts. Generated at build time by cmake/embed_files.cmake.
#pragma once

#include <span>
#include <string_view>

namespace assets {

struct File {
  std::string_view path;  // relative to its set's root: "index.html", "app.js"
  std::string_view contentType;
  std::string_view bytes;
};

}  // namespace assets

// The page: everything under frontend/dist.
namespace assets::page {
std::span<const File> files();
const File* find(std::string_view path);
}  // namespace assets::page
