// The index's immutable files. A segment holds a set of documents: a header
// block, one fixed-size record per document (its lanes, its sequence number
// in the index, flags, where its id lies, checksums), the ids and after them
// a table of when the documents were added (a run of documents added
// together is one entry), then the sorted tables: id hash -> document, lanes hash -> document (documents with
// words), and per band band key -> document (the documents the banded
// search compares: the first of each group of identical signatures). A
// deletes file holds the documents of one segment that were removed since it
// was written, as a table of their numbers. Both are written once, synced,
// and only then named in the manifest; every byte read back is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/search/banding.h"
#include "dedup/index/file.h"
#include "dedup/index/table.h"

namespace vorn::dedup {

inline constexpr std::uint32_t SEGMENT_VERSION = 1;
inline constexpr std::size_t RECORD_BYTES = 8 * LANES + 32;

// A document's flags.
inline constexpr std::uint32_t SEARCHABLE = 1;  // it has words: compared with others
inline constexpr std::uint32_t IN_BANDS = 2;    // the first of its identical signatures: in the band tables

// The tables of a segment, in order: ids, lanes, then one per band.
inline constexpr std::size_t ID_TABLE = 0;
inline constexpr std::size_t LANES_TABLE = 1;
inline constexpr std::size_t FIRST_BAND_TABLE = 2;

struct StoredDoc {
    Signature lanes{};
    std::uint64_t sequence = 0;
    std::uint64_t id_offset = 0;
    std::uint32_t id_bytes = 0;
    std::uint32_t flags = 0;
    std::uint32_t id_crc = 0;
};

// The 64-bit keys of a document's id and of its lanes in the tables.
std::uint64_t id_key(std::string_view id);
std::uint64_t lanes_key(const Signature& lanes);

// What the manifest records of a file, so that a file swapped, cut or
// rewritten is refused before use.
struct FileSeal {
    std::uint64_t bytes = 0;
    std::uint32_t header_crc = 0;
};

class SegmentWriter {
public:
    // A segment numbered `number` of `documents` documents, into `file`
    // (new and empty).
    SegmentWriter(IndexFile file, std::uint64_t number, Banding banding, std::uint64_t documents);
    SegmentWriter(const SegmentWriter&) = delete;
    SegmentWriter& operator=(const SegmentWriter&) = delete;

    // The next document (numbered from 0 in the order given); `added`: when
    // its batch began, in seconds since 1970 (0: not known).
    void add(std::string_view id, const Signature& lanes, std::uint64_t sequence, std::uint32_t flags,
             std::uint32_t added);

    // After the last document: the tables in order (ID_TABLE, LANES_TABLE,
    // then the bands), each filled by `fill` through the writer it is given.
    template <class Fill>
    void table(Fill&& fill) {
        begin_tables();
        TableWriter w(file_, table_end_);
        fill(w);
        tables_.push_back(w.finish());
        table_end_ = tables_.back().offset + table_bytes(tables_.back().entries);
    }

    // Writes the header and syncs the file; `file()` may then be read.
    FileSeal finish();
    IndexFile& file() { return file_; }

private:
    void begin_tables();

    IndexFile file_;
    std::uint64_t number_;
    Banding banding_;
    std::uint64_t documents_;
    std::uint64_t added_ = 0;
    std::uint64_t sequences_end_ = 0;
    RegionWriter records_;
    RegionWriter ids_;
    std::uint64_t ids_bytes_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> times_;  // runs: first document, time added
    TableDesc added_table_;
    bool ids_done_ = false;
    std::uint64_t table_end_ = 0;
    std::vector<TableDesc> tables_;
};

class Segment {
public:
    // Takes `file` (opened, or a SegmentWriter's, finished) and checks the
    // header against the manifest's seal and banding; `mapped`: read through
    // a mapping from then on (IndexFile::map).
    Segment(IndexFile file, std::uint64_t number, Banding banding, FileSeal seal, bool mapped = false);
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    std::uint64_t number() const { return number_; }
    std::uint64_t documents() const { return documents_; }
    // One more than the highest sequence number of its documents; 0 when
    // the segment was written before its header recorded it.
    std::uint64_t sequences_end() const { return sequences_end_; }
    const FileSeal& seal() const { return seal_; }
    const std::string& path() const { return file_.path(); }

    // One document's record, checked.
    StoredDoc doc(std::uint32_t d) const;
    // `n` consecutive records from `first`.
    void docs(std::uint32_t first, std::uint32_t n, std::vector<StoredDoc>& out) const;
    std::string id(const StoredDoc& doc) const;
    // The ids of consecutive records (as docs() gives them), read at once.
    void ids(const std::vector<StoredDoc>& docs, std::vector<std::string>& out) const;
    const TableReader& table(std::size_t t) const { return tables_[t]; }

    // When its documents were added (seconds since 1970; 0 where not
    // recorded), asked of documents in ascending order.
    class AddedTimes {
    public:
        explicit AddedTimes(const Segment& seg);
        std::uint32_t at(std::uint32_t d);

    private:
        bool load();
        const Segment* seg_;
        std::optional<TableReader::Scan> scan_;
        bool loaded_ = false;
        std::uint64_t next_start_ = 0;  // the next run's first document
        std::uint32_t next_time_ = 0;
        std::uint32_t time_ = 0;  // of the run before it
    };
    AddedTimes added_times() const { return AddedTimes(*this); }

private:
    StoredDoc decode(const unsigned char* p, std::uint32_t d) const;

    IndexFile file_;
    std::uint64_t number_;
    FileSeal seal_;
    std::uint64_t documents_ = 0;
    std::uint64_t sequences_end_ = 0;
    std::uint64_t ids_offset_ = 0, ids_bytes_ = 0;
    std::vector<TableReader> tables_;
    std::unique_ptr<TableReader> added_;  // none when not recorded
};

// The removed documents of one segment, written to `file` (new and empty)
// and synced.
FileSeal write_deletes(IndexFile& file, std::uint64_t segment, const std::vector<std::uint32_t>& removed);

class Deletes {
public:
    // Takes `file` (opened, or just written) and checks it as Segment does.
    Deletes(IndexFile file, std::uint64_t segment, std::uint64_t segment_documents, FileSeal seal, bool mapped = false);
    Deletes(const Deletes&) = delete;
    Deletes& operator=(const Deletes&) = delete;
    std::uint64_t count() const { return table_->entries(); }
    // Which of `docs` (ascending) are removed, as a flag per entry.
    std::vector<bool> contains(const std::vector<std::uint64_t>& docs) const;
    // All of them, ascending.
    std::vector<std::uint32_t> all() const;

private:
    IndexFile file_;
    std::uint64_t segment_documents_;
    std::unique_ptr<TableReader> table_;
};

}  // namespace vorn::dedup
