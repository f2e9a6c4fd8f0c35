// What a run over a corpus (deduplicate, index_corpus) reports as it goes,
// on the calling thread: the progress a command shows, and each document's
// outcome for whoever keeps its own account of them (Survivors).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "dedup/formats/record.h"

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
    // A document numbered before, then left out as a repeat.
    virtual void repeated(DocNumber /*d*/) {}
};

}  // namespace vorn::dedup
