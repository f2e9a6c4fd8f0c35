// Byte counts as the engine's messages write them.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::dedup {

// Exactly, in the largest unit that holds the count whole: "64 MiB",
// "1536 KiB", "1000 bytes" (limits, as they were given).
std::string byte_size(std::uint64_t bytes);

// Roughly: "1.5 GiB", "640 MiB", "12 KiB" (what was used).
std::string human_bytes(std::uint64_t bytes);

}  // namespace vorn::dedup
