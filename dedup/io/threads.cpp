// The default thread count, from the process's CPU affinity mask.
#include "vorn/dedup/io/threads.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <thread>

namespace vorn::dedup {

unsigned default_thread_count() {
    // The mask may span more CPUs than a cpu_set_t holds: grow until it fits.
    for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const int rc = sched_getaffinity(0, size, set);
        const int err = errno;
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return static_cast<unsigned>(std::max(count, 1));
        if (err != EINVAL) break;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned max_thread_count() { return 16 * default_thread_count(); }

}  // namespace vorn::dedup
