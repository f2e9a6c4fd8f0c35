// Copies of the JSON Lines sources that cannot be read a second time: pipes
// and standard input. The first reading copies their decoded bytes into
// unnamed temporary files, about the size of the uncompressed input; the
// second reading (the kept documents) takes the records from there, byte for
// byte as first read. A regular file is read again itself, a compressed one
// decoded again: on a machine where filling the page cache is slow, writing
// and reading a copy of the decoded bytes costs more than decoding them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vorn/dedup/io/input.h"

namespace vorn::dedup {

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
    // it is (Input::readable_again). A copy that cannot be written throws
    // SpillError from `in`'s read().
    void copy(std::uint32_t source, Input& in);
    // What the first reading of `source` (named `name`) copied, to read
    // instead of the source, its failures named as the source's; nullopt
    // when nothing was.
    std::optional<Input> copy_of(std::uint32_t source, const std::string& name) const;

    // Bytes copied so far, and where.
    std::uint64_t bytes() const;
    const std::string& dir() const;

private:
    struct Files;
    std::unique_ptr<Files> files_;
};

}  // namespace vorn::dedup
