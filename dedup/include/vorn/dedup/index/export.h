// An index's stored fingerprints written out, so that it can be built
// again (`Index::create` with its settings, then its documents added in
// this order: the new index answers every query as the old one), merged
// into another or moved.
#pragma once

#include <cstdint>

#include "vorn/dedup/formats/stored.h"
#include "vorn/dedup/index/index.h"
#include "vorn/dedup/io/safe_file.h"

namespace vorn::dedup {

// The stored fingerprint record of a stored document (id_kind text, no
// origin). An index keeps no counts: a document with words says 1 word and
// 1 shingle, one without 0, and both 0 canonical bytes; `segment` is the
// index's transform version.
Record stored_record(const StoredDocument& d, std::uint32_t segment);

// Writes the committed documents of `index` in the order they were added
// (Index::documents()) as stored fingerprints in `format`, of segmented
// texts when the index holds them, and returns how many. Throws
// OutputError for a failed write, IndexError and SpillError as
// StoredDocuments does.
std::uint64_t export_fingerprints(const Index& index, const Sink& out, StoredFormat format);

}  // namespace vorn::dedup
