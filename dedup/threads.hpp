// How many threads the engine runs when the caller does not say.
#pragma once

namespace vorn::dedup {

// The number of CPUs this process may run on (its affinity mask, which a
// container or taskset narrows), at least 1.
unsigned default_thread_count();

}  // namespace vorn::dedup
