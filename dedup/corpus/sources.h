// Where a corpus's documents come from: files, directories (every regular
// file at any depth, in path order), lists of paths, JSON Lines documents
// and stored fingerprints. Each file is one document however often it is
// reached (by its device and inode); whatever is passed over (an unreadable
// directory, a link not followed, a device, a document over the size limit)
// is named as a skipped item, never dropped unseen. Reading a source only
// splits it into work items, one per document, or blocks of many;
// turning them into records is documents.h's, done on the pool's workers
// (pool.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dedup/formats/record.h"

namespace vorn::dedup {

class SourceCopies;

struct Source {
    enum class Kind {
        path,          // a file ("-": standard input) or a directory, read recursively
        list,          // a file of paths, one a line
        jsonl,         // JSON Lines, one document an object with an id and a text member
        fingerprints,  // stored fingerprints in either format (stored.h)
    };
    Kind kind;
    std::string name;
};

// The size past which a document is skipped unless the caller says
// otherwise: fingerprinting takes about five times a text's size in memory
// on each thread, and real documents are far smaller.
inline constexpr std::uint64_t DEFAULT_MAX_BYTES = std::uint64_t{64} << 20;

struct Corpus {
    std::vector<Source> sources;
    std::string id_field = "id";
    std::string text_field = "text";
    // A numeric member of JSON Lines documents to read as each one's rank
    // (empty: none); a value that is not a number skips the document.
    std::string rank_field;
    // A file, JSON Lines line or list entry longer than this is skipped and
    // named without being held in memory (0: no limit).
    std::uint64_t max_bytes = DEFAULT_MAX_BYTES;
    // Symbolic links met inside a directory are followed (otherwise they are
    // named and skipped); a path named directly is always followed.
    bool follow_symlinks = false;
    // What ends each path in a list: a line feed, or NUL (for names that
    // hold line feeds).
    char list_separator = '\n';
    // Each document's record holds its shingle set (Record::shingle_set),
    // for verification by true similarity.
    bool shingle_sets = false;
    // Where JSON Lines sources that cannot be read again as they are
    // (compressed, standard input, a pipe) are copied on their first
    // reading, and read from on the next (copies.h); null: nowhere.
    SourceCopies* copies = nullptr;
};

// One document as read, before it is fingerprinted or decoded.
struct Item {
    enum class Kind {
        file,              // `name` is the file's path
        json_document,     // `data` is line `line` of the JSON Lines file `name`
        json_fingerprint,  // `data` is line `line` of the stored-fingerprint file `name`
        done,              // `result` is already known (a binary record, an entry passed over)
    };
    Kind kind = Kind::file;
    std::uint32_t source = 0;  // index into Corpus::sources
    std::string name;
    std::size_t line = 0;
    std::string data;
    // Instead of `data` when read_sources lends the lines: the line in the
    // reader's buffer with its line feed when it has one, valid only until
    // `emit` returns.
    std::string_view lent;
    Result result;
};

// Bytes that grow without being cleared first, so that input is read
// straight into them.
struct Bytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0, capacity = 0;

    std::string_view view() const { return {data.get(), size}; }
    // Room for at least `n` bytes, those held kept.
    void reserve(std::size_t n);
};

// Many documents at once, as read_blocks hands them out: what one of the
// pool's workers takes at a time.
struct Block {
    enum class Kind {
        items,   // `items`, in order: files to read, outcomes already known
        lines,   // `data`: whole lines of source `source`, from line `first_line`
        frames,  // `data`: whole version 2 binary records of source `source`, framing and checksums checked
    };
    Kind kind = Kind::items;
    std::uint32_t source = 0;
    Item::Kind line_kind = Item::Kind::json_document;  // what each line is (json_document, json_fingerprint)
    std::size_t first_line = 0;
    // The last lines of a source may end without a line feed; lines past
    // the size limit are in it only when the block holds them whole.
    Bytes data;
    std::vector<Item> items;
};

// The input a block of documents is cut after (a longer line makes one
// block of its own), that of a block of stored fingerprints (whose records
// are small beside their outcomes, which wait in memory for the blocks
// before them), and the most documents a block holds.
inline constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t RECORD_BLOCK_BYTES = std::size_t{256} << 10;
inline constexpr std::size_t BLOCK_DOCUMENTS = 128;

// "WHERE: longer than LIMIT (--max-bytes)", for a document over the limit.
std::string too_long(const std::string& where, std::uint64_t limit);
// Whether a line holds nothing but white space: it is no document.
bool blank(std::string_view line);

// Reads every source in order and hands each item to `emit`. With
// `lend_lines`, the lines of JSON Lines and stored-fingerprint files come as
// Item::lent, not copied. Throws InputError for a source (or a binary
// stored-fingerprint file) that cannot be read; exceptions from `emit` pass
// through.
void read_sources(const Corpus& corpus, const std::function<void(Item&&)>& emit, bool lend_lines = false);

// Reads every source in order as read_sources does, and hands it to `emit`
// in blocks, each source's cut where a line or a record ends; a compressed
// source is decoded ahead on threads of its own (up to `threads`, for a
// zstd file of several frames). The outcomes of the blocks' items and
// documents, in order, are those of read_sources' items. Throws as it does.
void read_blocks(const Corpus& corpus, unsigned threads, const std::function<void(Block&&)>& emit);

// Checks that every named source exists and can be opened, and that
// standard input is named at most once, so a typo fails the run before any
// work: throws InputError.
void check_sources(const Corpus& corpus);

}  // namespace vorn::dedup
