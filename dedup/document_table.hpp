// The documents of one search by number: each one's id, the source it came
// from and its counts. The search holds only numbers and lanes; ids come
// back from here for output. Kept to this narrow interface so that a table
// on disk can take its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "dedup/record.hpp"

namespace vorn::dedup {

class DocumentTable {
public:
    struct Info {
        std::uint32_t source = 0;
        std::uint32_t words = 0;
        std::uint32_t shingles = 0;
        std::uint64_t canonical_bytes = 0;
    };

    // The record's id and counts under the next number, which it returns.
    // Throws InputError past 2^32 - 1 documents.
    DocNumber add(const Record& rec);

    std::size_t size() const { return entries_.size(); }
    std::string_view id(DocNumber d) const { return entries_[d].id; }
    const Info& info(DocNumber d) const { return entries_[d].info; }

    // Calls `repeat` for each document whose id an earlier document already
    // has, in the order of the ids (then of the numbers).
    void for_each_repeated_id(const std::function<void(DocNumber)>& repeat) const;

private:
    std::string_view keep(std::string_view id);

    struct Entry {
        std::string_view id;
        Info info;
    };
    // A deque grows without copying or spare capacity, and the ids' bytes sit
    // in blocks that never move: no allocation per document.
    std::deque<Entry> entries_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;  // the room left in the current block
    std::size_t room_ = 0;
};

}  // namespace vorn::dedup
