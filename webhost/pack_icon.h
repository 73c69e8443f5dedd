// A pack's icon for the page in a browser, which may not show file: addresses:
// the web host reads WORKSPACE/FOLDER/icon.png for the page's icon address and
// nothing else.
//
// The path is checked by its text (exactly the workspace, one folder name and
// "icon.png"), and the file is then opened relative to a descriptor of the
// workspace without following any link, so that neither "..", nor a separator
// smuggled in percent-encoded, nor a symbolic link planted in the workspace
// (as the folder or as icon.png) reaches a file outside it. A file with other
// hard links is refused too: it may be any file's data.
//
// Errors: "not a pack icon: PATH" (EINVAL) for a path of another shape; the
// file system's ("open PATH: No such file or directory"); "not a plain file:
// PATH" (ELOOP for a link, EINVAL otherwise); "icon too large: PATH" (EFBIG).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tpack/error.h"

namespace webhost {

struct PackIcon {
  std::string bytes;
  std::string_view contentType;  // by the picture's own signature: the studio stores JPEG and WebP there too
};

// Pictures larger than this are no icon; the reply holds the whole file.
inline constexpr std::size_t kMaxIconBytes = 64u << 20;

tpack::Result<PackIcon> ReadPackIcon(std::string_view workDir, std::string_view path);

}  // namespace webhost
