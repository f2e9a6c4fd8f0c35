// vorn-text dedup's output: the clusters and their pairs as JSON Lines or
// CSV on a stream, and the closing summary on standard error.
#pragma once

#include <cstdio>

#include "dedup/run/deduplicate.h"

namespace vorn::tools {

enum class DedupFormat { jsonl, csv };

// Each cluster with its members, then its pairs (read back once: this
// consumes the pairs); false (errno set) when a write failed. Throws
// SpillError when the pairs or ids cannot be read back from disk.
bool write_clusters(vorn::dedup::Found& found, DedupFormat format, std::FILE* out);

void print_summary(const vorn::dedup::Found& found, double threshold, double seconds);

}  // namespace vorn::tools
