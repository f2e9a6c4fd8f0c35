// The documents of one search by number: each one's id, the source it came
// from and its counts. The search holds only numbers and lanes; ids come
// back from here for output. Entries and ids are appended to spools, held
// in memory while the workspace's budget has room and on disk after, so
// that nothing stays in memory per document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dedup/external_sort.hpp"
#include "dedup/record.hpp"
#include "dedup/spill.hpp"

namespace vorn::dedup {

class DocumentTable {
public:
    struct Info {
        std::uint32_t source = 0;
        std::uint32_t words = 0;
        std::uint32_t shingles = 0;
        std::uint64_t canonical_bytes = 0;
    };

    // `space` (null: memory without limit) holds what the table keeps.
    explicit DocumentTable(Workspace* space = nullptr);

    // The record's id and counts under the next number, which it returns.
    // Throws InputError past 2^32 - 1 documents.
    DocNumber add(const Record& rec);

    std::size_t size() const { return size_; }
    std::string id(DocNumber d) const;
    // The id of `d` into `out`, whose capacity is reused.
    void id(DocNumber d, std::string& out) const;
    Info info(DocNumber d) const;

    // Once, after the last add: calls `repeat` for each document whose id
    // an earlier document already has, in number order.
    void for_each_repeated_id(const std::function<void(DocNumber)>& repeat);

private:
    struct Entry {
        std::uint64_t offset;  // of the id in ids_
        std::uint64_t canonical_bytes;
        std::uint32_t length, source, words, shingles;
    };
    struct Hashed {
        std::uint64_t hash;
        DocNumber doc;
        std::uint32_t unused;
        bool operator<(const Hashed& o) const { return hash != o.hash ? hash < o.hash : doc < o.doc; }
    };
    Entry entry(DocNumber d) const;
    std::uint64_t hash(std::string_view id) const;

    std::unique_ptr<Workspace> own_space_;  // when the caller gives none
    Workspace& space_;
    Spool entries_, ids_;
    ExternalSorter<Hashed> hashes_;  // of the ids, which brings repeats together
    std::uint64_t salt_;             // so that no ids can be made whose hashes collide
    std::size_t size_ = 0;
};

}  // namespace vorn::dedup
