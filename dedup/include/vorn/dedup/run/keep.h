// Which document of a cluster survives when the corpus is cut down to one
// document per cluster: the rule (the first or last in input order, the
// longest or shortest text, the highest value of a numeric JSON Lines
// member) and each document's rank under it. The choice depends on the
// documents and their order alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::dedup {

struct KeepRule {
    enum class Policy {
        first,     // the first in input order
        last,      // the last
        longest,   // the longest canonical text
        shortest,  // the shortest
        field,     // the highest value of a numeric JSON Lines member
    };
    Policy policy = Policy::first;
    std::string field;  // for Policy::field
};

// "first", "last", "longest", "shortest", or any other word as a member name.
KeepRule keep_rule(std::string_view word);

// Whether the rule compares the documents by a rank (all but first and last).
inline bool ranks_documents(KeepRule::Policy p) { return p != KeepRule::Policy::first && p != KeepRule::Policy::last; }

// A document's rank, the highest winning: its canonical text's length in
// bytes for longest, the length negated for shortest, `value` for field (a
// document without one below every one with it); 0 for first and last.
double keep_rank(KeepRule::Policy p, std::uint64_t canonical_bytes, std::optional<double> value);

}  // namespace vorn::dedup
