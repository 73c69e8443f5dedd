// How the studio's programs ask the C library to manage memory: a setting of
// the whole process, made by each program's main, never by a library.
#pragma once

namespace process {

// Keeps large freed buffers in the process for reuse instead of returning them
// to the system at once. Opening a pack of thousands of mods builds a few
// multi-megabyte strings; by default each comes from fresh pages that the kernel
// must fault in one by one, which cost more than parsing and writing the JSON
// (README, Performance). The price is up to 64 MiB of freed memory kept for the
// next load. Call once, first thing in main.
void keepLargeBuffersForReuse();

}  // namespace process
