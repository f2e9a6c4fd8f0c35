// How much memory the engine takes when the caller does not say, and the
// budget that sets no limit.
#pragma once

#include <cstddef>
#include <limits>

namespace vorn::dedup {

// A memory budget without a limit.
inline constexpr std::size_t UNLIMITED_MEMORY = std::numeric_limits<std::size_t>::max();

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
