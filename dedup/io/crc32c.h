// CRC-32C (the Castagnoli polynomial, as iSCSI and ext4 use it): the
// checksum of each record in a binary stored-fingerprint file, and of every
// block, record, header and manifest of a persistent index.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::dedup {

// The CRC-32C of `n` bytes, continuing from the CRC of the bytes before them
// (0 to start). crc32c("123456789") is 0xE3069283.
std::uint32_t crc32c(const void* data, std::size_t n, std::uint32_t crc = 0);

// The same from a table, a byte at a time: what crc32c() runs on a processor
// without the crc32 instruction (here so that tests hold the two together).
std::uint32_t crc32c_by_table(const void* data, std::size_t n, std::uint32_t crc = 0);

}  // namespace vorn::dedup
