// The stored fingerprint formats, as `vorn-text fingerprint` writes them and
// `--fingerprints` reads them back (README: "Storing fingerprints"): one JSON
// object a line, or binary records after an 8-byte magic.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "dedup/record.hpp"

namespace vorn::dedup {

enum class StoredFormat { json, binary };

inline constexpr char kBinaryMagic[8] = {'V', 'O', 'R', 'N', 'S', 'I', 'G', '1'};

// One record in each format; the JSON one ends with its line feed.
std::string json_record(const Record& r);
std::string binary_record(const Record& r);

// Records of one format onto a stream, the binary magic first.
class FingerprintWriter {
public:
    FingerprintWriter(std::FILE* out, StoredFormat format);
    void write(const Record& r);
    // Flushes the stream: false (errno set) when any write failed.
    bool finish();

private:
    bool put(std::string_view bytes);

    std::FILE* out_;
    StoredFormat format_;
    bool ok_;
};

// One JSON record; `where` ("FILE line N") starts the message of a damaged one.
Result parse_json_record(std::string_view line, std::string where);

// Binary records one at a time from a stream just past the magic.
class BinaryRecordReader {
public:
    BinaryRecordReader(std::FILE* in, std::string name) : in_(in), name_(std::move(name)) {}
    // The next record; false at the end of the stream. Throws InputError for
    // a cut or damaged record: what follows it cannot be framed.
    bool next(Record& rec);

private:
    std::FILE* in_;
    std::string name_;
    std::size_t count_ = 0;
};

}  // namespace vorn::dedup
