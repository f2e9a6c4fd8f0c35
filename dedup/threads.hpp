// How many threads the engine runs when the caller does not say.
#pragma once

namespace vorn::dedup {

// One per core, at least 1.
unsigned default_thread_count();

}  // namespace vorn::dedup
