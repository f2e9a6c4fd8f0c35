// How many threads the engine runs when the caller does not say, and how
// many it may run at most: one answer for the engine's parts, the command
// line and the Python package.
#pragma once

namespace vorn::dedup {

// The number of CPUs this process may run on (its affinity mask, which a
// container or taskset narrows, read whole however many CPUs it spans:
// past CPU_SETSIZE too), at least 1.
unsigned default_thread_count();

// The most threads worth asking for: 16 per CPU this process may run on.
// More only cost memory (each thread fingerprints a whole document at a
// time) and, in the thousands, fail to start.
unsigned max_thread_count();

}  // namespace vorn::dedup
