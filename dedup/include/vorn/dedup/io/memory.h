// How much memory the engine takes when the caller does not say.
#pragma once

#include <cstddef>

namespace vorn::dedup {

// The memory this process may use: the machine's physical memory, or less
// where a limit says so: its control group's (a container's, a systemd
// unit's) or its own address-space or data size limit; 0 when none can be
// read.
std::size_t available_memory();

// A quarter of available_memory(): room for the page cache, which the
// search's files on disk lean on, and for whatever else runs. At least
// 64 MiB.
std::size_t default_memory_budget();

}  // namespace vorn::dedup
