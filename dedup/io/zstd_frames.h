// The frames of a zstd file, found from their headers alone, so that a file
// written in several frames is decoded a frame to a thread (input.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vorn::dedup {

// The size of the whole zstd frame (a skippable one too) at byte `at` of an
// input `end` bytes long, found from its headers alone, which `read_at(offset,
// out, n)` reads (false when it cannot); 0 when no whole frame starts there
// (damage, a cut, something else). A file written in several frames (pzstd
// writes one per piece of its input) can then be decoded a frame to a
// thread.
std::uint64_t zstd_frame_size(const std::function<bool(std::uint64_t, char*, std::size_t)>& read_at, std::uint64_t at,
                              std::uint64_t end);

}  // namespace vorn::dedup
