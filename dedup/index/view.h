// The segments an index's reader or batch sees: each open with the deletes
// file that says which of its documents were removed since it was written.
// Shared between the state a batch started from and the batch's own view,
// so that a segment is opened once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dedup/index/manifest.h"
#include "dedup/index/segment.h"

namespace vorn::dedup {

struct Live {
    SegmentEntry entry;
    std::string dir;  // empty: a query's file without a name
    std::shared_ptr<const Segment> segment;
    std::shared_ptr<const Deletes> deletes;

    std::uint64_t live() const { return entry.documents - entry.removed; }

    // Which of `locals` (ascending, distinct) were removed.
    std::vector<bool> removed(const std::vector<std::uint32_t>& locals) const {
        if (!deletes) return std::vector<bool>(locals.size(), false);
        return deletes->contains(std::vector<std::uint64_t>(locals.begin(), locals.end()));
    }
};

// The segments and deletes files the manifest `m` of the index in `dir`
// names, open and checked against it. Throws IndexError.
std::vector<Live> open_segments(const std::string& dir, const Manifest& m);

}  // namespace vorn::dedup
