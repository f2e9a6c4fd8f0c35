// The default thread count, from the process's CPU affinity mask, and the
// group that starts and joins the engine's threads.
#include "vorn/dedup/io/threads.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <system_error>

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

void ThreadGroup::start(std::function<void()> body) {
    try {
        // Room first: a vector that cannot grow must not leave a started
        // thread outside it.
        threads_.reserve(threads_.size() + 1);
        threads_.emplace_back(std::move(body));
    } catch (const std::system_error& e) {
        stop();
        throw std::system_error(e.code(), "cannot start a thread");
    } catch (...) {
        stop();
        throw;
    }
}

void ThreadGroup::join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void ThreadGroup::stop() noexcept {
    if (threads_.empty()) return;
    stop_();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

}  // namespace vorn::dedup
