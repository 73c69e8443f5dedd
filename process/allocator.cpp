#include "process/allocator.h"

#include <malloc.h>

namespace process {

void keepLargeBuffersForReuse() {
  // Blocks under 32 MiB come from the heap rather than from their own mapping,
  // and the heap gives memory back only past 64 MiB free at its top. Setting
  // either turns off glibc's own adjustment of both, so both are set.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace process
