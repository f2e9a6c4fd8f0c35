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
#include <memory>
#include <optional>
#include <string>

#include "vorn/dedup/io/input.h"

namespace vorn::dedup {

class MemoryBudget;

class SourceCopies {
public:
    // `dir`: where the copies go ("" for $TMPDIR or /tmp). Nothing is made
    // until a source needs it; nothing is left however the process ends.
    explicit SourceCopies(std::string dir);
    ~SourceCopies();
    SourceCopies(const SourceCopies&) = delete;
    SourceCopies& operator=(const SourceCopies&) = delete;

    // Starts copying what `in`, source number `source` (its place in the
    // Corpus) read for the first time, gives unless it can be read again as
    // it is (an uncompressed regular file). A copy that cannot be written
    // throws SpillError from `in`'s read().
    void copy(std::uint32_t source, Input& in);
    // What the first reading of `source` (named `name`) copied, to read
    // once instead of the source (its memory goes back as it is read), its
    // failures named as the source's; nullopt when nothing was.
    std::optional<Input> copy_of(std::uint32_t source, const std::string& name);

    // The budget the copies held in memory are counted in (null: none, and
    // nothing more is held in memory); what they hold stays, no longer
    // counted, when it changes. A run counts them in its own while it lives.
    void hold_in(MemoryBudget* budget);

    // Bytes copied to temporary files so far, and where.
    std::uint64_t bytes() const;
    const std::string& dir() const;

private:
    struct Files;
    std::unique_ptr<Files> files_;
};

}  // namespace vorn::dedup
