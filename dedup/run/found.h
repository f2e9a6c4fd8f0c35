// What a run over a corpus holds for the engine's own parts (Survivors, the
// pipeline): the workspace that the rest draws on, the document table, the
// clusters, the pairs and, verified exactly, the shingle sets.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "vorn/dedup/run/deduplicate.h"
#include "dedup/io/spill.h"
#include "dedup/search/clusters.h"
#include "dedup/search/document_table.h"
#include "dedup/search/shingle_sets.h"

namespace vorn::dedup {

struct Found::Parts {
    explicit Parts(const DedupOptions& options) : workspace(options.memory, options.temp_dir) {}
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;

    Workspace workspace;
    DocumentTable documents{&workspace};
    Clusters clusters{0, &workspace.memory};
    PairList pairs{&workspace};       // grouped by cluster; empty with clusters_only
    std::optional<ShingleSets> sets;  // with Verify::exact
    mutable SetScratch scratch;       // for overlap()
    Summary summary;
};

// Each cluster's survivor, cluster c's at c - 1: the best member by the
// policy, ties to the earliest in input order. `ranks` has one per document
// numbered as the clusters number them, when the policy ranks (else it is
// not read). The choice depends on the documents and their order alone.
std::vector<DocNumber> choose_survivors(const Clusters& clusters, KeepRule::Policy p, std::span<const Rank> ranks);

}  // namespace vorn::dedup
