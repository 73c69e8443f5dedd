// Files built into the programs: the page (frontend/dist) for every shell,
// each shell's own scripts, the window's icon. Each set is generated at build
// time by cmake/embed_files.cmake, with a header assets/SET.h declaring its
// lookup (assets/page_assets.h: assets::page::find).
#pragma once

#include <string_view>

namespace assets {

struct File {
  std::string_view path;  // relative to its set's root: "index.html", "app.js"
  std::string_view contentType;
  std::string_view bytes;
};

}  // namespace assets
