// A pack folder of the workspace opened for the files the web host serves from
// it (an icon, an exported archive): the folder is the first of the components
// that are each opened without following a link, for a path checked by its
// text to be exactly the workspace, a folder name and the rest, as strict as
// resolving it beneath the workspace with no links allowed. The workspace
// itself may lie behind a link of the user's; only what stands inside it is not
// trusted.
#pragma once

#include <span>
#include <string_view>

#include "tpack/error.h"
#include "tpack/unique_fd.h"

namespace webhost {

// "REASON: PATH" with the errno `code`.
tpack::Error Refused(std::string_view reason, std::string_view path, int code);

// WORKSPACE/FOLDER/... (each of `folders` in turn) as an O_PATH descriptor;
// errors name the served file's `path`: "not a plain file: PATH" (ELOOP) for a
// link, the file system's.
tpack::Result<tpack::UniqueFd> OpenPackFolder(std::string_view workDir, std::span<const std::string_view> folders,
                                              std::string_view path);

}  // namespace webhost
