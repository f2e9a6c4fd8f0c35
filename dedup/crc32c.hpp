// CRC-32C (the Castagnoli polynomial, as iSCSI and ext4 use it): the
// checksum of each record in a binary stored-fingerprint file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::dedup {

// The CRC-32C of `n` bytes, continuing from the CRC of the bytes before them
// (0 to start). crc32c("123456789") is 0xE3069283.
std::uint32_t crc32c(const void* data, std::size_t n, std::uint32_t crc = 0);

}  // namespace vorn::dedup
