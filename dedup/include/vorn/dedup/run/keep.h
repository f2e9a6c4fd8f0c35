// Which document of a cluster survives when the corpus is cut down to one
// document per cluster: the rule (the first or last in input order, the
// longest or shortest text, the highest value of a numeric JSON Lines
// member) and each document's rank under it (formats/rank.h: exact for
// integers). The choice depends on the documents and their order alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/dedup/corpus/sources.h"
#include "vorn/dedup/formats/rank.h"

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

// The rule's name that `word` looks like a slip for ("Longest", "long",
// "shortset"), when it is not one itself; nullopt when it looks like none.
std::optional<std::string_view> policy_like(std::string_view word);

// Why a member-rank rule cannot rank `corpus`'s documents, before any is
// read: its member is the one that holds each document's id or its text;
// nullopt when it can (or the rule ranks by no member).
std::optional<std::string> keep_field_problem(const KeepRule& rule, const Corpus& corpus);

// What is wrong with a member-rank rule that no document read had the
// member for (every cluster would keep its first without a word): the
// message, with the rule `field` looks like a slip for.
std::string no_document_has(const std::string& field);

// Whether the rule compares the documents by a rank (all but first and last).
inline bool ranks_documents(KeepRule::Policy p) { return p != KeepRule::Policy::first && p != KeepRule::Policy::last; }

// A document's rank, the highest winning: its canonical text's length in
// bytes for longest, the length negated for shortest, `value` for field (a
// document without one, or with null, below every one with a number; ties
// go to the earliest); Rank() for first and last.
Rank keep_rank(KeepRule::Policy p, std::uint64_t canonical_bytes, std::optional<Rank> value);

}  // namespace vorn::dedup
