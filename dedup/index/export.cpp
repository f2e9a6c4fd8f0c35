// Stored documents written as stored fingerprints.
#include "vorn/dedup/index/export.h"

namespace vorn::dedup {

Record stored_record(const StoredDocument& d, std::uint32_t segment) {
    Record r;
    r.id = d.id;
    r.id_kind = IdKind::text;
    r.words = r.shingles = d.has_words ? 1 : 0;
    r.segment = segment;
    r.lanes = d.lanes;
    return r;
}

std::uint64_t export_fingerprints(const Index& index, const Sink& out, StoredFormat format) {
    const std::uint32_t segment = index.settings().segment;
    FingerprintWriter writer(out, format, segment);
    StoredDocuments docs = index.documents();
    std::uint64_t n = 0;
    for (StoredDocument d; docs.next(d); ++n) writer.write(stored_record(d, segment));
    writer.finish();
    return n;
}

}  // namespace vorn::dedup
