// What an export or import passes to the archive layer: the caller's stop
// token, and its progress callback told which operation and pack the bytes
// belong to.
#pragma once

#include <string>
#include <string_view>

#include "studio/workspace.h"
#include "tpack/archive.h"

namespace studio {

inline tpack::ArchiveOptions archiveOptions(const OperationOptions& options, std::string_view operation,
                                            std::string packID) {
  tpack::ArchiveOptions archive;
  archive.stop = options.stop;
  if (options.progress) {
    archive.progress = [&progress = options.progress, operation,
                        packID = std::move(packID)](const tpack::ArchiveProgress& step) {
      progress({.operation = operation, .packID = packID, .done = step.done, .total = step.total, .file = step.file});
    };
  }
  return archive;
}

}  // namespace studio
