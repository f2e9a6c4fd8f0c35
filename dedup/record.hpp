// The unit every part of the dedup engine passes along: one fingerprinted
// document (its id, counts and lanes), the outcome of reading one, and the
// error for an input that cannot be read at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "vorn_text.hpp"

namespace vorn::dedup {

inline constexpr std::size_t kLanes = vorn::text::signature_lanes;
using Signature = vorn::text::Signature;

// Documents of one search are numbered from 0 in input order.
using DocNumber = std::uint32_t;

struct Record {
    std::string id;  // the file's path as found, or the JSON Lines document's id
    bool id_is_file = true;
    std::uint32_t source = 0;  // which of the corpus's sources it came from
    std::uint32_t words = 0;
    std::uint32_t shingles = 0;
    std::uint64_t canonical_bytes = 0;
    Signature lanes{};
};

// One document's outcome: a record, or the message that says why it was skipped.
struct Result {
    std::optional<Record> record;
    std::string error;  // "ID: reason", without the program's prefix
};

inline Result failure(std::string message) {
    Result r;
    r.error = std::move(message);
    return r;
}

// An input that cannot be read at all (not one bad document); the message
// names it.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vorn::dedup
