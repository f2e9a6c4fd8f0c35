// Documents from files, directories, path lists, JSON Lines and stored
// fingerprints, fingerprinted on worker threads and handed back in input order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorn_text.hpp"

namespace vorn_tools {

struct Source {
    enum class Kind {
        path,          // a file ("-": standard input) or a directory, read recursively
        list,          // a file of paths, one a line
        jsonl,         // JSON Lines, one document an object with an id and a text field
        fingerprints,  // what `vorn-text fingerprint` wrote, in either format
    };
    Kind kind;
    std::string name;
};

struct Options {
    std::vector<Source> sources;
    unsigned threads = 0;  // 0: one per core
    std::string id_field = "id";
    std::string text_field = "text";
};

struct Record {
    std::string id;  // the file's path as found, or the JSON Lines document's id
    bool id_is_file = true;
    std::uint32_t words = 0;
    std::uint32_t shingles = 0;
    std::uint64_t canonical_bytes = 0;
    vorn::text::Signature lanes{};
};

// One document's outcome: a record, or the message that says why it was skipped.
struct Result {
    std::optional<Record> record;
    std::string error;  // "ID: reason", without the program's prefix
};

// Thrown for an input that cannot be read at all (not one bad document).
struct InputError {
    std::string message;
};

// Reads every source in order, fingerprints the documents on `threads`
// workers and calls `sink` on the calling thread with each result in input
// order. At most a few documents per worker are in memory at once. Throws
// InputError for a source (or stored-fingerprint file) that cannot be read.
void fingerprint_corpus(const Options& options, const std::function<void(Result&&)>& sink);

// The whole file ("-": standard input); nullopt with `error` set ("NAME:
// cannot open: reason") when it cannot be read.
std::optional<std::string> read_file(const std::string& name, std::string& error);

// One file ("-": standard input) read and fingerprinted, its path the id.
Result fingerprint_file(const std::string& name);

// Checks that every named source exists and can be opened, so a typo fails
// the run before any work: throws InputError.
void check_sources(const Options& options);

// The storable forms of a record, as `vorn-text fingerprint --format` writes
// them (README: "Storing fingerprints").
std::string json_record(const Record& r);
inline constexpr char kBinaryMagic[8] = {'V', 'O', 'R', 'N', 'S', 'I', 'G', '1'};
std::string binary_record(const Record& r);

}  // namespace vorn_tools
