// The records of a binary stored-fingerprint file decoded away from its
// reader: BinaryRecordReader::next_frame() hands over whole, checked frames,
// which the pool's workers decode a block at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn/dedup/formats/record.h"

namespace vorn::dedup {

// The record of a whole, checked version 2 frame (as next_frame gives it),
// its text segmented by transform version `segment` (0: not segmented).
Record decode_frame(std::string_view frame, std::uint32_t segment);
// The size of the version 2 frame `data` starts with, from its length
// field: `data` holds it whole when it is at least that long.
std::size_t frame_size(std::string_view data);

}  // namespace vorn::dedup
