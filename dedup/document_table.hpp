// The documents of one search by number: each one's name, where it came
// from and its counts. The search holds only numbers and lanes; names come
// back from here for output. Kept to this narrow interface so that a table
// on disk can take its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dedup/record.hpp"

namespace vorn::dedup {

class DocumentTable {
public:
    struct Info {
        std::uint32_t source = 0;
        std::uint32_t words = 0;
        std::uint32_t shingles = 0;
        IdKind kind = IdKind::file;
        std::uint32_t origin = 0;  // a JSON Lines document's file, see origin()
        std::uint64_t canonical_bytes = 0;
        std::uint64_t line = 0;  // and its line there
    };

    // The record's id and counts under the next number, which it returns.
    // Throws InputError past 2^32 - 1 documents.
    DocNumber add(const Record& rec);

    std::size_t size() const { return entries_.size(); }
    // The document's name: its path or id, until settle_names() makes every
    // name one document's own.
    std::string_view id(DocNumber d) const { return entries_[d].id; }
    const Info& info(DocNumber d) const { return entries_[d].info; }
    const std::string& origin(DocNumber d) const { return origins_[entries_[d].info.origin]; }

    // Once every document is in, gives each a name of its own. A document
    // that is one before it (the same path; the same id, of the same type,
    // from the same JSON Lines file) is a repeat: `repeat` is called with
    // it and why, in id order, and it keeps its name. A JSON Lines id that
    // another document's name shares (the same id in another file, a number
    // and a string with the same digits, a path) becomes FILE:ID, and should
    // that too be shared, FILE:LINE, the document's place; a document
    // without an id is FILE:LINE from the start. A name still shared after
    // that is a repeat too.
    void settle_names(const std::function<void(DocNumber, const std::string&)>& repeat);

private:
    std::string_view keep(std::string_view id);
    std::string place(DocNumber d) const;

    struct Entry {
        std::string_view id;
        Info info;
        std::uint8_t level = 0;  // 0 the id, 1 FILE:ID, 2 FILE:LINE
    };
    // A deque grows without copying or spare capacity, and the names' bytes
    // sit in blocks that never move: no allocation per document.
    std::deque<Entry> entries_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;  // the room left in the current block
    std::size_t room_ = 0;
    std::vector<std::string> origins_{std::string()};
    std::unordered_map<std::string, std::uint32_t> origin_numbers_{{std::string(), 0}};
    std::size_t json_documents_ = 0;
};

}  // namespace vorn::dedup
