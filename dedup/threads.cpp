#include "dedup/threads.hpp"

#include <algorithm>
#include <thread>

namespace vorn::dedup {

unsigned default_thread_count() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace vorn::dedup
