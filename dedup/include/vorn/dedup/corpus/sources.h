// Where a corpus's documents come from: files, directories (every regular
// file at any depth, in path order), lists of paths, JSON Lines documents
// and stored fingerprints. Each file is one document however often it is
// reached (by its device and inode); whatever is passed over (an unreadable
// directory, a link not followed, a device, a document over the size limit)
// is named as a skipped item, never dropped unseen. Reading a source only
// splits it into work items, one per document, or blocks of many (the
// pool's, blocks.h); turning them into records is documents.h's, done on
// the pool's workers (pool.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/io/input.h"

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

// An output of a run: the option that names it (such as "--output") and
// its path ("" or "-": standard output).
struct Output {
    std::string option;
    std::string path;
};

// The file an output writes, when it exists already, and what names it
// ("--output out.jsonl"): met among the documents, it stops the reading.
struct WrittenFile {
    FileIdentity file;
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
    // Each text goes through vorn::text::segment before it is fingerprinted
    // (scripts written without spaces: each character a word), its record
    // then saying so; stored fingerprints read must say the same.
    bool segment = false;
    // Where JSON Lines sources that cannot be read again as they are
    // (compressed, standard input, a pipe) are copied on their first
    // reading, and read from on the next (copies.h); null: nowhere.
    SourceCopies* copies = nullptr;
    // Each JSON Lines document's outcome carries a checksum of its line
    // (Result::checksum), against which a second reading is checked.
    bool checksums = false;
    // A regular, uncompressed JSON Lines file is read in the pool by its
    // workers themselves, each a range of its bytes at a time, cut where
    // about a block's documents end, up to 1 MiB (0); any other value cuts
    // every such file into ranges of exactly that many bytes, as a test does
    // to put lines at their edges. The outcomes are the same either way.
    std::uint64_t range_bytes = 0;
    // The outputs' files (check_outputs() sets them).
    std::vector<WrittenFile> written;
};

// How many JSON Lines documents (of --jsonl sources) a run read, and how
// many had no id member and are named FILE:LINE: all of them, and the
// member was likely misnamed (Corpus::id_field).
struct IdsSeen {
    std::size_t documents = 0;
    std::size_t without = 0;

    void count(const Corpus& corpus, const Record& r) {
        if (r.source >= corpus.sources.size() || corpus.sources[r.source].kind != Source::Kind::jsonl) return;
        ++documents;
        without += r.id_kind == IdKind::line;
    }
    bool none() const { return documents != 0 && without == documents; }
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

// Reads every source in order and hands each item to `emit`. With
// `lend_lines`, the lines of JSON Lines and stored-fingerprint files come as
// Item::lent, not copied. Throws InputError for a source (or a binary
// stored-fingerprint file) that cannot be read; exceptions from `emit` pass
// through.
void read_sources(const Corpus& corpus, const std::function<void(Item&&)>& emit, bool lend_lines = false);

// Checks that every named source exists and can be opened, and that
// standard input is named at most once, so a typo fails the run before any
// work: throws InputError.
void check_sources(const Corpus& corpus);

// Checks, before any work, that no output would be written over what the
// run reads or over another output (safe_file.h's Destination, links
// followed): an output that is a named source (standard input too, when it
// is a file), the shingle sets beside stored fingerprints, another output,
// or anything inside `keep_out` (the index directory a run uses; "" for
// none) throws InputError (usage) naming both. Devices and pipes (/dev/null;
// /dev/stdout, unless it is a file) hold nothing to lose and pass. The
// outputs' files go to Corpus::written, so that one met inside a directory
// or a list stops the reading before anything is written.
void check_outputs(Corpus& corpus, const std::vector<Output>& outputs, const std::string& keep_out = "");

}  // namespace vorn::dedup
