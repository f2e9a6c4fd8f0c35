// One document fingerprinted: a text, a file, a JSON Lines document, or
// whatever work item the sources produced. fingerprint_text() is the
// engine's one call into the text module, which it carries statically.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn/dedup/corpus/sources.h"
#include "vorn/dedup/formats/record.h"

namespace vorn::dedup {

// `text` fingerprinted into `rec`, whose id (and origin) the caller has set;
// `where` names the document in the message of a failure (malformed UTF-8).
// With `shingle_set`, the record holds the document's shingle set too; with
// `segment`, the text goes through vorn::text::segment first. Throws
// std::bad_alloc, never aborts, when memory for its buffers runs out: the
// engine allocates what grows with the text before calling the text module.
Result fingerprint_text(Record rec, std::string_view text, const std::string& where, bool shingle_set = false,
                        bool segment = false);

// One file ("-": standard input) read and fingerprinted, its path the id; a
// leading byte-order mark is not part of its text, and a file larger than
// `max_bytes` (0: no limit) is not read.
Result fingerprint_file(const std::string& name, std::uint64_t max_bytes, bool shingle_set = false,
                        bool segment = false);

// The version of the transform texts go through with Corpus::segment (or
// `segment` here), as their records say; 0 when they go as they are.
std::uint32_t segment_version(bool segment = true);

// `text` segmented as Corpus::segment segments it, into `out`: true; false,
// `out` untouched, for a text that stays as it is or is not well-formed
// UTF-8 (which fingerprinting then refuses). For callers that fingerprint
// by other means, such as the Python package.
bool segment_text(std::string_view text, std::string& out);

// What a JSON Lines document's line (without its line feed) is checked by
// when it is read again: its CRC-32C and its length, never 0.
std::uint64_t line_checksum(std::string_view line);

// The item's outcome: its text fingerprinted, or its stored record decoded.
// Runs on any thread; `item` is left spent. Running out of memory on one
// document skips that document. A stored record whose texts were segmented
// otherwise than Corpus::segment says throws InputError: the run stops.
Result process(Item& item, const Corpus& corpus);

}  // namespace vorn::dedup
