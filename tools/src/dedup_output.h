// vorn-text dedup's output: the clusters and their pairs, or one row per
// document in a cluster, as JSON Lines or CSV on a stream, and the closing
// summary on standard error.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "vorn/dedup/io/safe_file.h"
#include "vorn/dedup/run/deduplicate.h"
#include "vorn/dedup/run/survivors.h"

namespace vorn::tools {

enum class DedupFormat { jsonl, csv };

// One CSV field (RFC 4180, quoted when it must be), the bytes as they are;
// a field a spreadsheet would take for a formula starts with a ' that keeps
// it text (so does one starting with ' itself).
std::string csv_field(std::string_view s);

// Each cluster with its members, then its pairs (read back once: this
// consumes the pairs). Throws OutputError when a write failed, SpillError
// when the pairs or ids cannot be read back from disk.
void write_clusters(vorn::dedup::Found& found, DedupFormat format, const vorn::dedup::Sink& out);

// --records documents: every document in a cluster, by cluster and then in
// input order, as id, cluster, survivor (the id the cluster keeps, by
// `survivors`' rule) and similarity (to the survivor, as --write-removed
// gives it; 1 for the survivor): the frame of vorntext.dask.dedup(). Throws
// as write_clusters does.
void write_documents(const vorn::dedup::Found& found, const vorn::dedup::Survivors& survivors, DedupFormat format,
                     const vorn::dedup::Sink& out);

void print_summary(const vorn::dedup::Found& found, double threshold, double seconds);

}  // namespace vorn::tools
