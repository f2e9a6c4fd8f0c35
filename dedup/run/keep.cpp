// The rules that choose each cluster's survivor, and what is wrong with a
// rule that cannot rank the documents.
#include "vorn/dedup/run/keep.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <vector>

#include "dedup/run/found.h"

namespace vorn::dedup {

KeepRule keep_rule(std::string_view word) {
    KeepRule r;
    if (word == "first") {
        r.policy = KeepRule::Policy::first;
    } else if (word == "last") {
        r.policy = KeepRule::Policy::last;
    } else if (word == "longest") {
        r.policy = KeepRule::Policy::longest;
    } else if (word == "shortest") {
        r.policy = KeepRule::Policy::shortest;
    } else {
        r.policy = KeepRule::Policy::field;
        r.field = word;
    }
    return r;
}

namespace {

constexpr std::array<std::string_view, 4> POLICIES = {"first", "last", "longest", "shortest"};

std::string lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from a
// to b.
std::size_t edits(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string_view> policy_like(std::string_view word) {
    const std::string w = lowercase(word);
    for (std::string_view p : POLICIES) {
        if (p == word) return std::nullopt;
        // Another case, the start of a name ("long"), or a slip of a key (two
        // in a longer word).
        const std::size_t slips = w.size() >= 6 ? 2 : 1;
        if (w == p || (w.size() >= 4 && (p.starts_with(w) || edits(w, p) <= slips))) return p;
    }
    return std::nullopt;
}

std::optional<std::string> keep_field_problem(const KeepRule& rule, const Corpus& corpus) {
    if (rule.policy != KeepRule::Policy::field) return std::nullopt;
    if (rule.field == corpus.text_field) {
        return "the member \"" + rule.field + "\" holds each document's text, not a number to rank it by";
    }
    if (rule.field == corpus.id_field) {
        return "the member \"" + rule.field + "\" holds each document's id, not a number to rank it by";
    }
    return std::nullopt;
}

std::string no_document_has(const std::string& field) {
    std::string message = "no document has a member \"" + field + "\" to rank by";
    if (auto p = policy_like(field)) return message + ": did you mean the rule " + std::string(*p) + "?";
    return message + " (the rules are first, last, longest and shortest; any other word names a numeric member)";
}

Rank keep_rank(KeepRule::Policy p, std::uint64_t canonical_bytes, std::optional<Rank> value) {
    const auto bytes =
        static_cast<std::int64_t>(std::min<std::uint64_t>(canonical_bytes, std::numeric_limits<std::int64_t>::max()));
    switch (p) {
        case KeepRule::Policy::longest: return Rank(bytes);
        case KeepRule::Policy::shortest: return Rank(-bytes);
        case KeepRule::Policy::field: return value.value_or(Rank());
        case KeepRule::Policy::first:
        case KeepRule::Policy::last: break;
    }
    return Rank();
}

std::vector<DocNumber> choose_survivors(const Clusters& clusters, KeepRule::Policy p, std::span<const Rank> ranks) {
    std::vector<DocNumber> survivors(clusters.size());
    for (std::uint32_t c = 1; c <= clusters.size(); ++c) {
        const auto members = clusters.members(c);
        DocNumber best = p == KeepRule::Policy::last ? members.back() : members.front();
        if (ranks_documents(p)) {
            for (DocNumber d : members) {  // in input order: only a higher rank displaces the earlier
                if (ranks[d] > ranks[best]) best = d;
            }
        }
        survivors[c - 1] = best;
    }
    return survivors;
}

}  // namespace vorn::dedup
