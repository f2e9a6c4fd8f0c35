// Shingle sets stored beside stored fingerprints, so that exact verification
// can run without the texts (README: "Storing fingerprints"). The sets of
// the fingerprints in FILE are in FILE.shingles: the 8 bytes "VORNSHS1", then
// one frame per record in the records' order, then a frame that ends the
// file. Each frame is checksummed and each set carries a key made from its
// record's name and lanes, so that damage, a cut, or sets stored for other
// fingerprints are an error that names the file, never a wrong answer. The
// sets of segmented texts are in version 2: "VORNSHS2", then the frame that
// holds the transform's version (SEGMENT_MARK, as in stored fingerprints),
// then the same frames.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/io/safe_file.h"

namespace vorn::dedup {

inline constexpr char SHINGLE_MAGIC[8] = {'V', 'O', 'R', 'N', 'S', 'H', 'S', '1'};
inline constexpr char SHINGLE_SEGMENTED_MAGIC[8] = {'V', 'O', 'R', 'N', 'S', 'H', 'S', '2'};

// Where the sets of the stored fingerprints `fingerprints` are.
inline std::string shingle_file_for(const std::string& fingerprints) { return fingerprints + ".shingles"; }

// What ties a set to its record: its name and lanes hashed together.
std::uint64_t shingle_key(const Record& r);

// The sets of records, in order, onto a sink. A failed write throws
// OutputError naming the sink. `segment`: the transform version of the
// records' texts (0: not segmented).
class ShingleSetWriter {
public:
    explicit ShingleSetWriter(Sink out, std::uint32_t segment = 0);
    void write(const Record& r);
    // Ends the file and flushes.
    void finish();

private:
    Sink out_;
    std::uint64_t sets_ = 0;
};

// The sets stored beside stored fingerprints, read in the records' order.
// Every failure throws InputError naming the file (and the offset of damage).
class ShingleSetReader {
public:
    // Opens the sets of `fingerprints`; throws when there are none.
    explicit ShingleSetReader(const std::string& fingerprints);

    // Fills in `r`'s set: the next one stored for it, passing over the sets
    // of records that never came (damaged ones, skipped). Sets stored for
    // texts segmented otherwise than `r`'s are refused.
    void read_for(Record& r);
    // After the last record: the rest of the file, to its end mark, is whole.
    void finish();

private:
    // The next frame's body into body_: false at the end frame.
    bool next_frame();
    [[noreturn]] void damaged(std::uint64_t at, const std::string& what) const;

    struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    std::string path_, fingerprints_;
    // Owned from the open on, so that a constructor that throws closes it too.
    std::unique_ptr<std::FILE, Close> in_;
    std::uint64_t offset_ = 0;   // of the next frame
    std::uint64_t sets_ = 0;     // read so far
    std::uint32_t segment_ = 0;  // the transform version of the texts (version 2), or 0
    std::string body_;
};

}  // namespace vorn::dedup
