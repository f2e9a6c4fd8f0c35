// A persistent near-duplicate index: documents added over time, each new
// one reported with the stored documents (and the earlier documents of its
// batch) it near-duplicates, the same pairs `deduplicate` would find over
// the stored documents followed by the new ones.
//
// On disk (README: "A persistent index") it is a directory of immutable
// segment files, each with sorted tables looked up block by block, so that
// memory and the cost of a lookup do not grow with the index; a manifest
// names the files of the current state and is replaced in one atomic rename,
// so that a process killed at any moment leaves the index as it was before
// its change or with the whole change. One process writes at a time (it
// holds a lock on DIR/LOCK); readers need no lock and see the state of when
// they opened it.
//
// Identical signatures are kept as in the search: the first of them is
// compared with others, a later copy is reported as a copy of that first
// one only (similarity 1), so k copies of one page cost k matches, not k^2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/io/error.h"
#include "vorn/dedup/search/banding.h"

namespace vorn::dedup {

// The version of the index's files, as its manifest records it; an index of
// segmented texts is of version 2, whose manifest says by which version of
// the transform (a program that reads only version 1 refuses it).
inline constexpr std::uint32_t INDEX_VERSION = 1;
inline constexpr std::uint32_t INDEX_SEGMENTED_VERSION = 2;
// The fingerprints' shingles are three words (the canonical stream's format
// fixes it with the lanes; both are recorded so that an index is never
// searched with signatures of another kind).
inline constexpr std::uint32_t SHINGLE_WORDS = 3;

struct IndexSettings {
    double threshold = DEFAULT_THRESHOLD;
    Banding banding;  // {0, 0} at creation: chosen from the threshold
    // The transform version of the texts it holds (vorn/text/segment.h; at
    // creation any value but 0 means this build's), or 0: texts as they are.
    std::uint32_t segment = 0;
};

// The version of an index's files with these settings.
inline std::uint32_t index_version(const IndexSettings& s) {
    return s.segment == 0 ? INDEX_VERSION : INDEX_SEGMENTED_VERSION;
}

// One document given to the index.
struct IndexDocument {
    std::string_view id;
    const Signature* lanes = nullptr;
    bool has_words = true;  // false: nothing to compare; stored under its id, never matched
    // Adding: a stored document with this id is replaced by this one in the
    // same commit (IndexOutcome::replaced) instead of refusing it. As if it
    // were removed just before this document: neither this one nor the
    // batch's later ones are compared with it; earlier ones were.
    bool replace = false;
};

struct IndexMatch {
    std::string id;
    std::uint32_t agree = 0;  // lanes that agree, of 128
    bool stored = false;      // in the index before this batch; otherwise an earlier document of the batch
};

struct IndexOutcome {
    enum class Status {
        compared,       // matched against the index (and, adding, added)
        without_words,  // nothing to compare (and, adding, added)
        id_stored,      // adding: its id is in the index; not added
        id_repeated,    // adding: an earlier document of the batch has its id; not added
    };
    Status status = Status::compared;
    // Adding with IndexDocument::replace: a stored document had its id, and
    // the commit that adds this one removes it.
    bool replaced = false;
    // The most similar (then the oldest) at most IndexOptions::max_matches,
    // listed oldest first: the stored ones, then the batch's.
    std::vector<IndexMatch> matches;
    std::uint64_t unlisted = 0;  // further matches, past that many
};

struct IndexStats {
    IndexSettings settings;
    std::uint64_t generation = 0;
    std::uint64_t documents = 0;  // that a query compares with (removed ones not counted)
    std::uint64_t removed = 0;    // removed, but still in their segments until those are merged
    std::uint64_t segments = 0;
    std::uint64_t bytes = 0;  // of the manifest and the files it names
};

// One stored document, as Index::documents() gives it.
struct StoredDocument {
    std::string id;
    Signature lanes{};
    bool has_words = true;
    // When the batch that added it began, in seconds since 1970-01-01 UTC;
    // nullopt for a document added before the index recorded it (by an
    // earlier version of vorn-text).
    std::optional<std::int64_t> added;
};

// The committed documents of an index in the order they were added,
// removed ones left out, read as they are needed: memory stays bounded
// whatever the size of the index (the order is sorted out of core, in the
// options' temporary directory). It reads the state of when it was made,
// whatever writers do after.
class StoredDocuments {
public:
    StoredDocuments(StoredDocuments&&) noexcept;
    StoredDocuments& operator=(StoredDocuments&&) noexcept;
    ~StoredDocuments();

    // The next document; false after the last. Throws IndexError (damaged,
    // read) and SpillError (the temporary directory).
    bool next(StoredDocument& out);

    struct State;

private:
    friend class Index;
    explicit StoredDocuments(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

// remove() of ids the index does not hold: all of them, and nothing removed.
class UnknownIds : public IndexError {
public:
    explicit UnknownIds(std::vector<std::string> ids);
    const std::vector<std::string>& ids() const { return ids_; }

private:
    std::vector<std::string> ids_;
};

// commit() or remove() whose change is in place (the manifest replaced,
// as every reader sees it) but was not made durable: the sync of the
// directory after the replacement failed, so a power cut may still undo
// it. Its message says so; nothing else is to be done to the index.
class CommitNotDurable : public IndexError {
public:
    explicit CommitNotDurable(const IndexError& cause);
};

struct IndexOptions {
    // Where a query batch too large for memory keeps its older documents, in
    // files without names (default: $TMPDIR, or /tmp).
    std::string temporary;
    // A writer waits for another writer to finish instead of failing at
    // once: for at most `wait_seconds` (the default: for as long as it takes).
    bool wait = false;
    // Bytes for a batch's latest documents, kept in memory until they become
    // a segment (about 2 KiB each; 0: 32 MiB).
    std::size_t memory = 0;
    // The most matches listed for one document (0: 100). Memory for the
    // matches found stays bounded however many stored documents one
    // matches: a batch's documents are matched in groups small enough.
    std::size_t max_matches = 0;
    // Candidates a lookup gathers before they are dealt with (12 bytes each;
    // 0: 2^20): a bucket of many stored documents costs no more.
    std::size_t candidates = 0;
    // Threads matching a batch's documents against the stored segments, a
    // run of them each (0: default_thread_count()); the answers are the
    // same on any number. A small batch runs on fewer.
    unsigned threads = 0;
    // The segment files read through read-only mappings instead of a read
    // for each block: no system call for a lookup, for a process that keeps
    // its readers open (a server). Their pages then count in the process's
    // resident memory as they are read (the system's file cache, which it
    // may take back). A file another process cuts short meanwhile is
    // damage, named, as without.
    bool map_files = false;
    double wait_seconds = std::numeric_limits<double>::infinity();
};

// Receives each document's outcome, by its place in the documents given,
// in order, as soon as it is known.
using IndexReport = std::function<void(std::size_t, IndexOutcome&&)>;

class Index {
public:
    enum class Access { read, write };

    // A new, empty index in `dir` (which must not exist, or be empty).
    // Banding {0, 0}: chosen from the threshold, as the search does.
    static void create(const std::string& dir, IndexSettings settings);
    // Throws IndexError: busy when another process writes (write access),
    // unsupported for a header this build does not understand, damaged.
    static Index open(const std::string& dir, Access access, const IndexOptions& options = {});

    Index(Index&&) noexcept;
    Index& operator=(Index&&) noexcept;
    ~Index();  // discards a batch not committed

    const IndexSettings& settings() const;
    IndexStats stats() const;

    // Adds documents to the batch (write access), each compared with the
    // index and the batch's earlier documents; a document whose id is
    // already there is refused. Nothing is in the index until commit(). Any
    // failure (of add, query or commit, or an exception from `report`)
    // discards the whole batch.
    void add(std::span<const IndexDocument> docs, const IndexReport& report);
    // The same comparison without adding to the index: later query() calls
    // compare with these documents too until discard(). Ids are not checked.
    void query(std::span<const IndexDocument> docs, const IndexReport& report);
    // The same, the outcomes gathered.
    std::vector<IndexOutcome> add(std::span<const IndexDocument> docs);
    std::vector<IndexOutcome> query(std::span<const IndexDocument> docs);
    // Makes the batch part of the index in one step.
    void commit();
    // Forgets the batch (added or queried documents).
    void discard();
    // Removes the documents with these ids in one step (write access, no
    // batch pending); throws UnknownIds, removing nothing, when any is not
    // in the index. With `missing_ok`, those are returned instead (sorted,
    // each once) and the others removed.
    std::vector<std::string> remove(std::span<const std::string> ids, bool missing_ok = false);
    // The committed documents, in the order they were added (any access).
    StoredDocuments documents() const;

    struct State;

private:
    explicit Index(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace vorn::dedup
