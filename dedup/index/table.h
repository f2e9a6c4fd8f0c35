// A sorted table of (64-bit key, 32-bit value) entries inside an index file,
// looked up without reading it whole: fixed-size blocks, each with its own
// checksum, the entries in leaf blocks and above them levels of the first key
// of each block below, up to a single root block (a static B-tree). A reader
// keeps the level just above the leaves in memory once a lookup needs it
// (8 bytes a leaf, about one byte a document for a segment's tables
// together), so that a lookup reads only the leaves its keys fall in, not
// one block per level: a sorted run of keys shares the leaves it reuses,
// and reads the leaves it needs one after another in one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "dedup/index/file.h"

namespace vorn::dedup {

inline constexpr std::size_t BLOCK_SIZE = 4096;
// A block: CRC-32C (over the block's file offset, then its bytes from 4 on),
// the entry count (16 bits), the level (8 bits, 0 for leaves), a zero byte,
// then the entries.
inline constexpr std::size_t BLOCK_HEADER = 8;
inline constexpr std::size_t LEAF_ENTRY = 12;  // key, value (little-endian)
inline constexpr std::size_t LEAF_ENTRIES = (BLOCK_SIZE - BLOCK_HEADER) / LEAF_ENTRY;
inline constexpr std::size_t INNER_ENTRIES = (BLOCK_SIZE - BLOCK_HEADER) / 8;

// Where a table lies in its file: the first block (the leaves, then each
// level above in turn) and the number of entries, from which the number of
// blocks of each level follows.
struct TableDesc {
    std::uint64_t offset = 0;
    std::uint64_t entries = 0;
};

// The number of blocks of each level, leaves first; none for an empty table.
std::vector<std::uint64_t> table_levels(std::uint64_t entries);
std::uint64_t table_bytes(std::uint64_t entries);

// Writes a table block by block from `offset`; entries come in ascending
// order of (key, value).
class TableWriter {
public:
    TableWriter(IndexFile& file, std::uint64_t offset);
    void add(std::uint64_t key, std::uint32_t value);
    // Writes what is left; the table ends at desc.offset + table_bytes(desc.entries).
    TableDesc finish();

private:
    void seal(unsigned level, unsigned count);

    RegionWriter out_;
    std::uint64_t start_;
    std::uint64_t entries_ = 0;
    std::uint64_t last_key_ = 0;
    std::uint32_t last_value_ = 0;
    unsigned count_ = 0;
    std::vector<unsigned char> block_;
    std::vector<std::uint64_t> fences_;  // the first key of each block of the level being written
};

class TableReader {
public:
    // `values` bounds every value read back (a document number within its
    // segment); `name` says which table a damage message is about.
    TableReader(const IndexFile& file, TableDesc desc, std::uint64_t values, const char* name);

    std::uint64_t entries() const { return desc_.entries; }

    // Calls found(i, value) for every entry whose key is keys[i]; `keys`
    // ascending (repeats allowed).
    void lookup(std::span<const std::uint64_t> keys,
                const std::function<void(std::size_t, std::uint32_t)>& found) const;

    // Every entry in order, read ahead in large pieces.
    class Scan {
    public:
        Scan(Scan&&) noexcept = default;  // window_ may point into buf_: moved with it, never copied
        Scan& operator=(Scan&&) noexcept = default;
        Scan(const Scan&) = delete;
        Scan& operator=(const Scan&) = delete;
        bool next(std::uint64_t& key, std::uint32_t& value);

    private:
        friend class TableReader;
        explicit Scan(const TableReader& table) : table_(&table) {}
        const TableReader* table_;
        std::vector<unsigned char> buf_;
        const unsigned char* window_ = nullptr;
        std::uint64_t first_ = 0;   // the window's first leaf
        std::uint64_t leaves_ = 0;  // leaves in the window
        std::uint64_t leaf_ = 0;    // the leaf being read
        unsigned pos_ = 0;
    };
    Scan scan() const { return Scan(*this); }

private:
    friend class Scan;
    std::uint64_t block_offset(unsigned level, std::uint64_t block) const;
    unsigned block_count(unsigned level, std::uint64_t block) const;
    // `n` consecutive blocks of a level, each checked: in the file's mapping
    // (inside `touch`), or read into `buf`.
    const unsigned char* load(unsigned level, std::uint64_t first, std::uint64_t n, std::vector<unsigned char>& buf,
                              const IndexFile::Touch& touch) const;
    [[noreturn]] void damaged(std::uint64_t offset, const std::string& what) const;
    std::uint32_t value_at(const unsigned char* leaf, unsigned i) const;

    // The first key of every leaf (none for a table of one leaf), read
    // whole and checked on first use; a reader shared by threads reads it once.
    const std::vector<std::uint64_t>& fences() const;

    const IndexFile* file_;
    TableDesc desc_;
    std::uint64_t values_;
    const char* name_;
    std::vector<std::uint64_t> levels_;
    std::vector<std::uint64_t> level_start_;
    struct Fences {
        std::once_flag read;
        std::vector<std::uint64_t> keys;
    };
    std::unique_ptr<Fences> fences_ = std::make_unique<Fences>();
};

inline std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = v << 8 | p[b];
    return v;
}
inline std::uint32_t load_le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline void store_le64(unsigned char* p, std::uint64_t v) {
    for (int b = 0; b < 8; ++b) p[b] = static_cast<unsigned char>(v >> (8 * b));
}
inline void store_le32(unsigned char* p, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) p[b] = static_cast<unsigned char>(v >> (8 * b));
}

}  // namespace vorn::dedup
