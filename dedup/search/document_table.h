// The documents of one search by number: each one's name, where it came
// from and its counts. The search holds only numbers and lanes; names come
// back from here for output. Entries, ids and file names are appended to
// spools, held in memory while the workspace's budget has room and on disk
// after; what stays in memory per document is two bits (see settle_names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vorn/dedup/formats/record.h"
#include "dedup/io/external_sort.h"
#include "dedup/io/spill.h"

namespace vorn::dedup {

class DocumentTable {
public:
    struct Info {
        std::uint32_t source = 0;
        std::uint32_t words = 0;
        std::uint32_t shingles = 0;
        IdKind kind = IdKind::file;
        std::uint64_t canonical_bytes = 0;
        std::uint64_t line = 0;  // a JSON Lines document's line in origin()
    };

    // `space` (null: memory without limit) holds what the table keeps.
    explicit DocumentTable(Workspace* space = nullptr);

    // The record's id and counts under the next number, which it returns.
    // Throws InputError past 2^32 - 1 documents.
    DocNumber add(const Record& rec);

    std::size_t size() const { return size_; }
    // The document's name: its path or id, until settle_names() makes every
    // name one document's own.
    std::string id(DocNumber d) const;
    // The same into `out`, whose capacity is reused.
    void id(DocNumber d, std::string& out) const;
    Info info(DocNumber d) const;
    // A JSON Lines document's file (empty for a file).
    std::string origin(DocNumber d) const;

    // Once, after the last add: gives each document a name of its own. A
    // document that is one before it (the same path; the same id, of the
    // same type, from the same JSON Lines file) is a repeat and keeps its
    // name. A JSON Lines id that another document's name shares (the same
    // id in another file, a number and a string with the same digits, a
    // path) becomes FILE:ID, and should that too be shared, FILE:LINE, the
    // document's place; a document without an id is FILE:LINE from the
    // start. A name still shared after that stays with a file that has it,
    // else with the first document; the others are repeats too. `repeat` is
    // called with each repeat and why, in number order.
    //
    // Repeats are found by sorting hashes of what identifies a document, and
    // shared names by sorting hashes of the names, a round for each level
    // documents move up (at most four sorts): 128-bit hashes under a key
    // drawn for each table, so that no input can be made to collide.
    void settle_names(const std::function<void(DocNumber, const std::string&)>& repeat);

private:
    struct Entry {
        std::uint64_t id_offset;  // in names_
        std::uint64_t origin_offset;
        std::uint64_t canonical_bytes;
        std::uint64_t line;
        std::uint32_t id_length, origin_length;
        std::uint32_t source, words, shingles;
        IdKind kind;
        std::uint8_t unused[3];
    };
    // A 128-bit hash and a number that orders equal hashes.
    struct Keyed {
        std::uint64_t hash[2];
        std::uint64_t order;
        bool operator<(const Keyed& o) const {
            return hash[0] != o.hash[0]   ? hash[0] < o.hash[0]
                   : hash[1] != o.hash[1] ? hash[1] < o.hash[1]
                                          : order < o.order;
        }
        bool same_hash(const Keyed& o) const { return hash[0] == o.hash[0] && hash[1] == o.hash[1]; }
    };
    struct Repeat {
        DocNumber doc;
        DocNumber first;     // the document it repeats; itself when it lost a shared name
        std::uint32_t step;  // its name's step then
        bool operator<(const Repeat& o) const { return doc < o.doc; }
    };

    Entry entry(DocNumber d) const;
    // How far the document's name has moved from where it started (0 to 2),
    // or REPEAT; two bits each.
    unsigned step(DocNumber d) const;
    void set_step(DocNumber d, unsigned s);
    // The name of `e` moved `step` steps from where it starts.
    void name(const Entry& e, unsigned step, std::string& out) const;
    Keyed keyed(std::string_view bytes, std::uint64_t order) const;
    void find_repeats(ExternalSorter<Repeat>& repeats);
    void share_names(ExternalSorter<Repeat>& repeats);
    std::string why(const Repeat& r) const;

    std::unique_ptr<Workspace> own_space_;  // when the caller gives none
    Workspace& space_;
    Spool entries_, names_;             // names_: the ids, and each file once for the documents after it that share it
    ExternalSorter<Keyed> identities_;  // of what makes a document itself: brings repeats together
    Buffer steps_;                      // from settle_names() on
    std::uint64_t key_[2];
    std::string last_origin_, scratch_;
    std::uint64_t last_origin_offset_ = 0;
    std::size_t size_ = 0;
    std::size_t json_documents_ = 0;
};

}  // namespace vorn::dedup
