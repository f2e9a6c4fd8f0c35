// The segments an index's reader or batch sees: each open with the deletes
// file that says which of its documents were removed since it was written.
// Shared between the state a batch started from and the batch's own view,
// so that a segment is opened once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/dedup/search/banding.h"
#include "dedup/index/file.h"
#include "dedup/index/manifest.h"
#include "dedup/index/segment.h"

namespace vorn::dedup {

struct Live {
    SegmentEntry entry;
    std::string dir;  // empty: a query's file without a name
    std::shared_ptr<const Segment> segment;
    std::shared_ptr<const Deletes> deletes;
    // Documents the batch removed (ascending), not yet in a deletes file:
    // written at its commit (or left out by a merge before).
    std::vector<std::uint32_t> dropped;

    std::uint64_t removed_count() const { return entry.removed + dropped.size(); }
    std::uint64_t live() const { return entry.documents - removed_count(); }

    // Which of `locals` (ascending, distinct) were removed.
    std::vector<bool> removed(const std::vector<std::uint32_t>& locals) const {
        std::vector<bool> out = deletes ? deletes->contains(std::vector<std::uint64_t>(locals.begin(), locals.end()))
                                        : std::vector<bool>(locals.size(), false);
        if (!dropped.empty()) {
            for (std::size_t i = 0; i < locals.size(); ++i)
                if (std::binary_search(dropped.begin(), dropped.end(), locals[i])) out[i] = true;
        }
        return out;
    }
    // All of them, deletes file and batch, ascending.
    std::vector<std::uint32_t> all_removed() const {
        std::vector<std::uint32_t> all = deletes ? deletes->all() : std::vector<std::uint32_t>{};
        const auto middle = static_cast<std::ptrdiff_t>(all.size());
        all.insert(all.end(), dropped.begin(), dropped.end());
        std::inplace_merge(all.begin(), all.begin() + middle, all.end());
        return all;
    }
};

// The segments and deletes files the manifest `m` of the index in `dir`
// names, open and checked against it; `mapped`: read through mappings.
// Throws IndexError.
std::vector<Live> open_segments(const std::string& dir, const Manifest& m, bool mapped);

// A segment or deletes file of the index, open once in this process: every
// Index of the process that names the same file (the same inode, kept
// alive by the open descriptor, with the same seal) shares it, and with it
// the fences its lookups have read, so that a reader opened after each
// commit opens only the new files. Each open still checks the file's size
// against the seal. The writer's own files are shared once it has written
// them (`file` then is the writer's, finished).
std::shared_ptr<const Segment> open_segment(const std::string& path, std::uint64_t number, Banding banding,
                                            FileSeal seal, bool mapped);
std::shared_ptr<const Segment> share_segment(IndexFile file, std::uint64_t number, Banding banding, FileSeal seal,
                                             bool mapped);
std::shared_ptr<const Deletes> open_deletes(const std::string& path, std::uint64_t segment,
                                            std::uint64_t segment_documents, FileSeal seal, bool mapped);
std::shared_ptr<const Deletes> share_deletes(IndexFile file, std::uint64_t segment, std::uint64_t segment_documents,
                                             FileSeal seal, bool mapped);

}  // namespace vorn::dedup
