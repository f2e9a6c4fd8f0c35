// Copies of the JSON Lines sources that cannot be read a second time as
// they are, or only at the cost of decoding them again: pipes, standard
// input and compressed files. The first reading copies their decoded bytes;
// the second reading (the kept documents) takes the records from the copy,
// byte for byte as first read, so that every input is decoded once. A
// compressed file's copy is held in memory while the run's budget has room
// for it beside the search (half the budget is left to the search), and
// goes to an unnamed temporary file past that, as that of a pipe or of
// standard input always does. An uncompressed regular file is read again
// itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dedup/corpus/sources.h"
#include "dedup/io/input.h"
#include "dedup/io/spill.h"

namespace vorn::dedup {

class SourceCopies {
public:
    // `dir`: where the copies go ("" for $TMPDIR or /tmp). Nothing is made
    // until a source needs it; nothing is left however the process ends.
    explicit SourceCopies(std::string dir) : space_(std::move(dir)) {}
    SourceCopies(const SourceCopies&) = delete;
    SourceCopies& operator=(const SourceCopies&) = delete;
    ~SourceCopies() { hold_in(nullptr); }

    // Starts copying what `in`, source number `source` (its place in the
    // Corpus) read for the first time, gives unless it can be read again as
    // it is (an uncompressed regular file). A copy that cannot be written
    // throws SpillError from `in`'s read().
    void copy(std::uint32_t source, Input& in);
    // What the first reading of `source` copied, to read once instead of the
    // source (its memory goes back as it is read); nullopt when nothing was.
    std::optional<Input> copy_of(std::uint32_t source);

    // The budget the copies held in memory are counted in (null: none, and
    // nothing more is held in memory); what they hold stays, no longer
    // counted, when it changes.
    void hold_in(MemoryBudget* budget);

    // Bytes copied to temporary files so far, and where.
    std::uint64_t bytes() const { return space_.written(); }
    const std::string& dir() const { return space_.dir(); }

private:
    struct Copy {
        bool in_memory = false;     // copied into memory, until the budget has no room
        std::vector<Bytes> pieces;  // the copy's start, in memory
        std::optional<TempFile> file;
        std::uint64_t counted = 0;  // bytes of `pieces` counted in the budget
    };
    void append(Copy& c, const char* p, std::size_t n);
    void uncount(Copy& c, std::uint64_t n);

    TempSpace space_;
    std::map<std::uint32_t, Copy> copies_;
    MemoryBudget* budget_ = nullptr;
};

// Counts the memory copies take in `budget` for as long as it lives (the
// run's search, which draws on the same budget).
class CopiesCounted {
public:
    CopiesCounted(SourceCopies* copies, MemoryBudget& budget) : copies_(copies) {
        if (copies_ != nullptr) copies_->hold_in(&budget);
    }
    ~CopiesCounted() {
        if (copies_ != nullptr) copies_->hold_in(nullptr);
    }
    CopiesCounted(const CopiesCounted&) = delete;
    CopiesCounted& operator=(const CopiesCounted&) = delete;

private:
    SourceCopies* copies_;
};

}  // namespace vorn::dedup
