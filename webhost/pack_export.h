// An exported file of a pack for the page in a browser to download: the web
// host serves WORKSPACE/FOLDER/exports/NAME and nothing else, checked as the
// icon is (pack_folder.h): the path's text first, then every component opened
// without following a link, and the file a regular one.
//
// Errors: "not an exported file: PATH" (EINVAL) for a path of another shape;
// "not a plain file: PATH" (ELOOP for a link, EINVAL otherwise); the file
// system's ("open PATH: No such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "tpack/error.h"
#include "tpack/unique_fd.h"

namespace webhost {

struct ExportedFile {
  tpack::UniqueFd fd;  // open to read, at its first byte
  std::string name;  // NAME, for the download's file name
};

tpack::Result<ExportedFile> OpenExportedFile(std::string_view workDir, std::string_view path);

}  // namespace webhost
