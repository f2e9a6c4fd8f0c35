// The documents of one search by number: each one's id, the source it came
// from and its counts. The search holds only numbers and lanes; ids come
// back from here for output. Kept to this narrow interface so that a table
// on disk can take its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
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

    std::size_t size() const { return ids_.size(); }
    std::string_view id(DocNumber d) const { return ids_[d]; }
    const Info& info(DocNumber d) const { return info_[d]; }

    // Calls `repeat` for each document whose id an earlier document already
    // has, in the order of the ids (then of the numbers).
    void for_each_repeated_id(const std::function<void(DocNumber)>& repeat) const;

private:
    std::vector<std::string> ids_;
    std::vector<Info> info_;
};

}  // namespace vorn::dedup
