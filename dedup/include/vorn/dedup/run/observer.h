// What a run (deduplicate, index_corpus) reports as it goes: the progress a
// command shows, and each document's outcome for whoever keeps its own
// account of them (Survivors). An exception from any of them stops the run
// and passes through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vorn/dedup/formats/record.h"

namespace vorn::dedup {

class Observer {
public:
    virtual ~Observer() = default;
    // Another document read: the number so far, skipped ones included.
    virtual void fingerprinted(std::size_t /*documents*/) {}
    // A document left out: "ID: reason".
    virtual void skipped(const std::string& /*message*/) {}
    // Every document is in; the search begins.
    virtual void searching() {}
    // Each input item's outcome, in input order, with the number it entered
    // the search under (none: skipped, or without words).
    virtual void outcome(const Result& /*r*/, std::optional<DocNumber> /*d*/) {}
    // A document that looks like text written without spaces between words
    // (looks_unspaced), in a run that does not segment texts.
    virtual void unspaced(const Record& /*r*/) {}
    // A document numbered before, then left out as a repeat.
    virtual void repeated(DocNumber /*d*/) {}
    // The search found more pairs: so many so far. From the search's own
    // threads, one call at a time (the others come on the calling thread).
    virtual void paired(std::uint64_t /*pairs*/) {}
};

}  // namespace vorn::dedup
