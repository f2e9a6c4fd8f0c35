// The unit every part of the dedup engine passes along: one fingerprinted
// document (its id, counts and lanes), and the outcome of reading one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/dedup/formats/rank.h"
#include "vorn/dedup/io/error.h"
#include "vorn_text.hpp"

namespace vorn::dedup {

inline constexpr std::size_t LANES = vorn::text::signature_lanes;
using Signature = vorn::text::Signature;

// The longest id a document may have: stored records hold at most this
// much, and a longer one is taken for damage rather than allocated.
inline constexpr std::uint32_t MAX_ID_BYTES = std::uint32_t{1} << 20;

// Documents of one search are numbered from 0 in input order.
using DocNumber = std::uint32_t;

// What a record's id is. The values are those of the binary stored format.
enum class IdKind : std::uint8_t {
    text = 0,    // a JSON Lines document's id, given as a string
    file = 1,    // a file's path
    number = 2,  // a JSON Lines document's id, given as a number: its literal as written
    line = 3,    // a JSON Lines document without an id, known by its file and line
};

struct Record {
    std::string id;  // the file's path as found, or the JSON Lines document's id (empty for IdKind::line)
    IdKind id_kind = IdKind::file;
    // A JSON Lines document's file and line there, from 1 (for a file: empty and 0).
    std::string origin;
    std::uint64_t line = 0;
    std::uint32_t source = 0;  // which of the corpus's sources it came from
    std::uint32_t words = 0;
    std::uint32_t shingles = 0;
    std::uint64_t canonical_bytes = 0;
    // The version of the transform its text went through before it was
    // fingerprinted (vorn/text/segment.h), or 0 for a text as it was: the
    // lanes of the two kinds never compare.
    std::uint32_t segment = 0;
    Signature lanes{};
    // The distinct hashes of its shingles, ascending: the set whose Jaccard
    // similarity the lanes estimate (only when asked for: Corpus::shingle_sets).
    std::vector<std::uint64_t> shingle_set{};
};

// The name a record goes by before any clash with another's is settled:
// its id, or for a JSON Lines document without one FILE:LINE.
inline std::string name_of(const Record& r) {
    return r.id_kind == IdKind::line ? r.origin + ":" + std::to_string(r.line) : r.id;
}

// One document's outcome: a record, or the message that says why it was skipped.
struct Result {
    std::optional<Record> record;
    std::string error;         // "ID: reason", without the program's prefix
    std::uint32_t source = 0;  // which of the corpus's sources the item came from
    // With Corpus::checksums, a JSON Lines document's line_checksum()
    // (corpus/documents.h), skipped or not; 0 for any other item.
    std::uint64_t checksum = 0;
    // A JSON Lines document's value of Corpus::rank_field when it has the
    // member (Rank() for null), nullopt when it has none.
    std::optional<Rank> rank;
};

inline Result failure(std::string message) {
    Result r;
    r.error = std::move(message);
    return r;
}

}  // namespace vorn::dedup
