// The rules that choose each cluster's survivor.
#include "vorn/dedup/run/keep.h"

#include <limits>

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

double keep_rank(KeepRule::Policy p, std::uint64_t canonical_bytes, std::optional<double> value) {
    switch (p) {
        case KeepRule::Policy::longest: return static_cast<double>(canonical_bytes);
        case KeepRule::Policy::shortest: return -static_cast<double>(canonical_bytes);
        case KeepRule::Policy::field: return value ? *value : -std::numeric_limits<double>::infinity();
        case KeepRule::Policy::first:
        case KeepRule::Policy::last: break;
    }
    return 0;
}

std::vector<DocNumber> choose_survivors(const Clusters& clusters, KeepRule::Policy p, std::span<const double> ranks) {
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
