// The stored fingerprint formats, as `vorn-text fingerprint` writes them and
// `--fingerprints` reads them back (README: "Storing fingerprints"): one JSON
// object a line, or binary records after an 8-byte header. Binary files are
// written in version 2: each record framed and checksummed, and an end mark
// that counts them, so that a cut or damaged file says so and whatever is
// whole in it can still be read. Version 1 files are still read.
//
// Fingerprints of segmented texts (vorn/text/segment.h) say so, with the
// transform's version, in a way that a program older than the transform
// refuses rather than reads as ordinary ones: a JSON record names its lanes
// "segmented_signature" beside "segment", and a binary file is of version 3,
// version 2 with a frame after the header that holds the version. Records
// of the two kinds never meet in one run (segment_mismatch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/io/input.h"
#include "vorn/dedup/io/safe_file.h"

namespace vorn::dedup {

enum class StoredFormat { json, binary };

// The header of a binary file: "VORNSIG" and the version's digit; version
// 3 is that of segmented texts.
inline constexpr char BINARY_MAGIC[8] = {'V', 'O', 'R', 'N', 'S', 'I', 'G', '2'};
inline constexpr char BINARY_SEGMENTED_MAGIC[8] = {'V', 'O', 'R', 'N', 'S', 'I', 'G', '3'};
inline constexpr std::size_t BINARY_HEADER = sizeof BINARY_MAGIC;
// The frame after a version 3 header (and after the header of a segmented
// shingle file): the transform's version, unsigned 32-bit little-endian.
inline constexpr char SEGMENT_MARK[4] = {'V', 'S', 'E', 'G'};

// Why fingerprints stored in `where` cannot join a run: their texts were
// segmented by transform version `stored` (0: not segmented), the run's by
// `wanted`.
std::string segment_mismatch(const std::string& where, std::uint32_t stored, std::uint32_t wanted);

// `body` framed under `mark` (4 bytes): the mark, the body's length, the
// body and the CRC-32C of length and body, as every frame of a stored file.
std::string frame(const char (&mark)[4], const std::string& body);

// One record in each format; the JSON one ends with its line feed, the
// binary one is a whole version 2 frame.
std::string json_record(const Record& r);
std::string binary_record(const Record& r);
// The frame that ends a version 2 file of `records` records.
std::string binary_end(std::uint64_t records);

// Records of one format onto a sink, the binary header first. A failed
// write throws OutputError naming the sink. `segment`: the transform version
// of every record's text (0: not segmented), which a binary file's header
// holds.
class FingerprintWriter {
public:
    FingerprintWriter(Sink out, StoredFormat format, std::uint32_t segment = 0);
    void write(const Record& r);
    // Ends the binary file and flushes the stream.
    void finish();

private:
    Sink out_;
    StoredFormat format_;
    std::uint32_t segment_;
    std::uint64_t records_ = 0;
};

// One JSON record, line `line` of the stored file `file`. A damaged one
// comes back as a failure that names the file and line.
Result parse_json_record(std::string_view text, const std::string& file, std::size_t line);

// Binary records one at a time from files of either version, and from
// whole files joined one after another (`cat a b`).
class BinaryRecordReader {
public:
    // `head`: the bytes already read from the input's start.
    BinaryRecordReader(Input& in, std::string name, std::string head);

    // The next record, or in `problem` ("NAME: what") a stretch that could
    // not be read: a record or end mark damaged or cut short (the records
    // around it are still read where the framing allows). False at the end.
    // Throws InputError for a header of a version this program cannot read,
    // a version 3 header without its segment frame, and a failed read.
    bool next(Record& rec, std::string& problem);
    // As next(), but a version 2 or 3 record comes undecoded, as its whole
    // frame in `frame` (checked; valid until the next call), for another
    // thread to decode (its texts' transform version is segment()'s when
    // the call returns); `frame` is empty when `rec` or `problem` holds the
    // outcome instead.
    bool next_frame(std::string_view& frame, Record& rec, std::string& problem);
    // The transform version of the records of the part being read (0: not
    // segmented).
    std::uint32_t segment() const { return segment_; }

private:
    std::size_t available() const { return end_ - pos_; }
    bool ensure(std::size_t n);
    std::uint64_t offset() const { return dropped_ + pos_; }
    void consume(std::size_t n) { pos_ += n; }
    // The size of the well-formed header or version 2 frame at buf_[at], or 0.
    std::size_t frame_at(std::size_t at);
    bool header_here();
    bool version1(Record& rec, std::string& problem);
    bool version2(std::string_view& frame, std::string& problem);
    // Skips to the next well-formed header or frame (version 1: header) and
    // describes what was skipped in `problem`.
    void resync(std::uint64_t from, const std::string& what, std::string& problem);
    std::string records_so_far() const;

    Input& in_;
    std::string name_;
    std::string buf_;  // bytes [pos_, end_) read and not yet used
    std::size_t end_;
    std::size_t pos_ = 0;
    std::uint64_t dropped_ = 0;  // bytes before buf_[0]
    bool eof_ = false;
    int version_ = 0;                 // of the part being read; 0 before a header
    std::uint32_t segment_ = 0;       // the part's transform version (version 3), given to its records
    bool open_ = false;               // a version 2 part whose end mark has not come yet
    std::uint64_t records_ = 0;       // read from the whole input
    std::uint64_t part_records_ = 0;  // read since the last header
    bool part_damaged_ = false;       // and something was skipped since: its end mark cannot agree
};

}  // namespace vorn::dedup
