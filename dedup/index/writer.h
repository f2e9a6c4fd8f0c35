// What a batch writes: its segments (numbered in the index for an add;
// for a query, files without names in the temporary directory, which
// nothing outlives, a killed query included), its deletes files, and the
// merges that keep the number of segments logarithmic; and which files it
// wrote or replaced, so that a batch given up leaves none of its own behind
// and a committed one deletes the committed files it no longer names.
//
// A file is the batch's own once its exclusive create has succeeded, and
// it is deleted only while its name still leads to that file: a batch
// never deletes a file another writer made (lock.h says how one can be at
// work). Before each file of the index it makes, the batch checks that its
// writer still holds the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/dedup/search/banding.h"
#include "dedup/index/lock.h"
#include "dedup/index/manifest.h"
#include "dedup/index/segment.h"
#include "dedup/index/tail.h"
#include "dedup/index/view.h"

namespace vorn::dedup {

class BatchWriter {
public:
    // A batch of the index in `dir` whose committed state is `manifest`
    // (which outlives the writer); a query's files go to `temporary`. An
    // add's writer holds `lock` (which outlives the writer too); a query
    // has none. `mapped`: the files it writes are read through mappings.
    BatchWriter(std::string dir, std::string temporary, const Manifest& manifest, const WriterLock* lock, bool mapped);
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;

    // A new segment of the given documents, in this order, open for the batch.
    Live write_segment(const std::vector<TailDoc>& docs);
    // `l`'s removed documents are now `removed` (ascending): a new deletes
    // file in place of its old one.
    void write_deletes(Live& l, const std::vector<std::uint32_t>& removed);
    // Keeps the number of segments logarithmic: whenever MERGE_FACTOR
    // segments share a size tier they become one; a segment with more than
    // half its documents removed is rewritten without them. A query batch
    // merges only its own segments. Segments of FULL_SEGMENT documents and
    // more are left as they are, so that a merge's numbers fit 32 bits.
    void compact(std::vector<Live>& view);
    // A segment the batch no longer needs (merged, emptied): its files are
    // deleted now, or after the commit while the manifest still names them.
    void retire(const Live& l);

    // The number the next file of the index gets.
    std::uint64_t next_file() const { return next_file_; }
    // Whether the batch wrote or replaced any file.
    bool changed() const { return !written_.empty() || !obsolete_.empty(); }
    // The batch is given up: the files it wrote are deleted.
    void discard();
    // The batch is committed, its manifest durable: the committed files it
    // replaced are deleted (while the lock is still held).
    void settle();
    // The batch is committed, but its manifest may not be durable: its files
    // are the index's now, and those it replaced stay for the next writer,
    // which deletes them once the manifest it opens is durable.
    void keep_all();

private:
    struct Written {
        std::string path;
        FileId id;
    };

    // A new file of the index, the batch's own from now on.
    IndexFile create(const std::string& name);
    SegmentWriter new_segment(std::uint64_t number, std::uint64_t documents, std::string& where);
    Live adopt(SegmentWriter& w, const std::string& where, std::uint64_t number, std::uint64_t documents);
    // Merges segments into one, leaving out removed documents; nullopt
    // when none is left (merge.cpp).
    std::optional<Live> merge(const std::vector<Live>& in);
    bool on_manifest(std::uint64_t file) const;
    void retire(const std::string& path, std::uint64_t file);
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_, temporary_;
    const Manifest& manifest_;
    const WriterLock* lock_;  // null for a query
    Banding banding_;
    bool querying_;
    bool mapped_;
    std::uint64_t next_file_;
    std::vector<Written> written_;       // files of the index it made
    std::vector<std::string> obsolete_;  // committed files it replaced
};

}  // namespace vorn::dedup
