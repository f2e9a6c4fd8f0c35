// The corpus without its near-duplicates: one survivor per cluster, chosen by
// a rule, and the two outputs a pipeline reads after a run, the kept
// documents as they were read and the removed ones with their survivors.
//
// Survivors watches a run as its Observer (passing every report on to the
// caller's own): it keeps a byte per input item, saying what became of it,
// each document's rank when the rule needs one, and each document's lanes in
// a temporary file when the removed documents' similarities are wanted. It
// never holds a text: the kept documents are written by reading the corpus a
// second time, checked against a checksum per JSON Lines source of what the
// first reading read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/dedup/corpus/sources.h"
#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/io/compression.h"
#include "vorn/dedup/run/deduplicate.h"
#include "vorn/dedup/run/keep.h"

namespace vorn::dedup {

class Survivors : public Observer {
public:
    // Passes every report on to `inner`. With `lanes_dir` set (a directory
    // for an unnamed temporary file; "" for $TMPDIR or /tmp), each
    // document's lanes are kept there for write_removed(). A file that cannot
    // be made, written or read throws SpillError. `kept_from`: the corpus
    // whose kept documents write_kept() will write (null: none), read with
    // Corpus::checksums; a kept path it cannot list (one holding the list
    // separator) throws InputError as soon as it is known to be kept.
    Survivors(Observer& inner, KeepRule rule, std::optional<std::string> lanes_dir, const Corpus* kept_from = nullptr);
    ~Survivors() override;
    Survivors(const Survivors&) = delete;
    Survivors& operator=(const Survivors&) = delete;

    void fingerprinted(std::size_t documents) override { inner_.fingerprinted(documents); }
    void skipped(const std::string& message) override { inner_.skipped(message); }
    void searching() override { inner_.searching(); }
    void unspaced(const Record& r) override { inner_.unspaced(r); }
    void outcome(const Result& r, std::optional<DocNumber> d) override;
    void repeated(DocNumber d) override;

    // Picks each cluster's survivor, after the run: the best by the rule,
    // ties to the earliest in input order. The choice depends on the
    // documents and their order alone, never on the number of threads.
    // Throws InputError (usage) when the rule ranks by a member that no
    // document had, or a survivor's path cannot be listed.
    void choose(const Found& found);
    // The survivor of `d`'s cluster (`d` itself when it is in none).
    DocNumber survivor_of(const Found& found, DocNumber d) const;
    std::size_t kept() const { return kept_; }
    std::size_t removed() const { return removed_; }

    // Each removed document, in input order, as {"id": …, "survivor": …,
    // "similarity": …}: the estimate between the two, or, when the run
    // verified exactly, their true similarity (either way, a document joined
    // through a chain of copies can be less similar to its survivor than the
    // threshold). The estimate needs the lanes (the constructor's
    // `lanes_dir`). A failed write throws OutputError.
    void write_removed(const Found& found, CompressedWriter& out) const;
    // The similarity of `d` to its survivor as write_removed() gives it, as
    // a JSON number: 1 for a survivor itself.
    std::string similarity_to_survivor(const Found& found, DocNumber d) const;

    // Reads the corpus again (JSON Lines from Corpus::copies where the first
    // reading made one) and writes every kept document as it was read:
    // a JSON Lines record byte for byte with its line feed, a file as its
    // path and the corpus's list separator. Documents without words are
    // kept; skipped ones are in neither output. Throws InputError when the
    // corpus reads differently the second time (changed since), OutputError
    // for a failed write. `corpus` is the constructor's `kept_from`.
    void write_kept(const Corpus& corpus, const Found& found, CompressedWriter& out) const;

    // Why the kept documents cannot be written from this corpus (standard
    // input and pipes cannot be read twice unless they are JSON Lines with
    // Corpus::copies set; stored fingerprints hold no documents), or nullopt.
    static std::optional<std::string> cannot_write_kept(const Corpus& corpus);

private:
    enum Fate : std::uint8_t { skipped_item, unsearched, searched };

    Signature lanes_of(DocNumber d) const;
    void write_lanes();
    // Throws when the kept list of paths could not hold `path`.
    void check_listable(const std::string& path) const;

    Observer& inner_;
    KeepRule rule_;
    const Corpus* kept_from_;
    int lanes_fd_ = -1;
    std::string lanes_pending_;  // lanes of the documents after the first lanes_written_ bytes
    std::uint64_t lanes_written_ = 0;
    std::vector<std::uint8_t> fates_;     // one per input item, in input order
    std::vector<Rank> ranks_;             // per document, when the rule ranks
    std::size_t with_member_ = 0;         // documents that had the rule's member
    std::vector<bool> repeats_;           // per document: left out as a repeat
    std::vector<DocNumber> unlisted_;     // documents whose paths the kept list cannot hold
    std::vector<DocNumber> survivors_;    // per cluster, from 1 at index 0
    std::vector<std::uint64_t> digests_;  // per source: the checksums of its JSON Lines documents, folded
    std::size_t kept_ = 0, removed_ = 0;
};

}  // namespace vorn::dedup
