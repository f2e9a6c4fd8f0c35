// What an open Index holds: its settings, the committed state it opened
// (the manifest and its segments) and, between the first add or query and
// commit() or discard(), one batch: the segments it sees, the files it
// writes (writer.h), its latest documents in memory (tail.h) and the
// stored ones it removes (remove.cpp). Matching goes chunk by chunk through
// the segments (probe.h), then the batch in memory; the commit is the
// manifest's replacement (commit_manifest), which names the batch's new
// segments and its removals' deletes files together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "vorn/dedup/index/index.h"
#include "dedup/index/lock.h"
#include "dedup/index/manifest.h"
#include "dedup/index/probe.h"
#include "dedup/index/tail.h"
#include "dedup/index/view.h"
#include "dedup/index/writer.h"

namespace vorn::dedup {

struct Index::State {
    enum class Batch { none, adding, querying };

    std::string dir;
    Access access = Access::read;
    std::string temporary;       // where a query's files without names go
    WriterLock lock;             // held from open to close by the one writer
    std::size_t memory = 0;      // IndexOptions::memory, or its default
    std::size_t tail_docs = 0;   // a batch's documents kept in memory before they become a segment
    std::size_t chunk_docs = 0;  // documents matched against the segments together
    unsigned threads = 1;        // matching a chunk against the segments
    bool map_files = false;      // IndexOptions::map_files
    MatchSettings match_settings;
    Manifest manifest;            // as on disk
    std::vector<Live> committed;  // the manifest's segments, open

    // The batch: the segments it sees (and commit names), its files, and
    // its latest documents.
    Batch batch = Batch::none;
    std::vector<Live> view;
    std::optional<BatchWriter> files;
    std::uint64_t batch_start = 0, next_sequence = 0;
    std::uint32_t batch_time = 0;  // when it began, seconds since 1970
    Tail tail;
    // The view's documents removed since the chunk being placed was looked
    // up (segment << 32 | document): a probe that involves one is redone.
    std::unordered_set<std::uint64_t> chunk_dropped;

    ~State() { discard(); }

    const Banding& banding() const { return manifest.settings.banding; }

    void begin(Batch kind);
    // Forgets the batch, deleting what it wrote.
    void discard();
    void end_batch();
    // The batch's documents in memory become a segment of its view.
    void flush_tail();
    void match(std::span<const IndexDocument> all, bool adding, const IndexReport& report);
    // The batch becomes the index: its last segment written, then the
    // manifest replaced (commit_manifest).
    void commit();
    // After the manifest's replacement: the batch is the index now. The
    // files it replaced are deleted when the replacement is `durable`, else
    // left to the next writer.
    void settle(Manifest m, bool durable);

    // Removals within a batch (remove.cpp): what remove() and a replacing
    // document do, written at the commit.
    std::vector<std::string> remove(std::span<const std::string> given, bool missing_ok);
    // Whether `d` (adding) may be added, as its id says: refused (its
    // status in `o`), or replacing a stored document, which is dropped.
    bool admit(const IndexDocument& d, const Probe& probe, IndexOutcome& o);
    // The view's document `doc` of segment `v` is removed by the batch; if
    // it was the first of identical signatures, with `promote`, the
    // earliest copy left takes its place.
    void drop(std::uint32_t v, std::uint32_t doc, bool promote);
    // The same for a document in memory (a stored one moved there).
    void drop_in_memory(std::uint32_t n);
    // The first copy of `lanes` was removed: the earliest copy left, in
    // the segments or in memory, takes its place in the bands (one of the
    // segments moves to memory, to be written with the batch).
    void promote_copy(const Signature& lanes);
    // The batch's removals become deletes files (a segment left empty goes).
    void write_drops();
};

}  // namespace vorn::dedup
