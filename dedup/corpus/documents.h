// One document fingerprinted through the public interface: a text, a file,
// a JSON Lines document, or whatever work item the sources produced, alone
// or a block of them at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dedup/formats/record.h"
#include "dedup/corpus/sources.h"

namespace vorn::dedup {

// `text` fingerprinted into `rec`, whose id (and origin) the caller has set;
// `where` names the document in the message of a failure (malformed UTF-8).
// With `shingle_set`, the record holds the document's shingle set too.
Result fingerprint_text(Record rec, std::string_view text, const std::string& where, bool shingle_set = false);

// One file ("-": standard input) read and fingerprinted, its path the id; a
// leading byte-order mark is not part of its text, and a file larger than
// `max_bytes` (0: no limit) is not read.
Result fingerprint_file(const std::string& name, std::uint64_t max_bytes, bool shingle_set = false);

// The item's outcome: its text fingerprinted, or its stored record decoded.
// Runs on any thread; `item` is left spent. Running out of memory on one
// document skips that document.
Result process(Item& item, const Corpus& corpus);

// The outcomes of a block's items or documents appended to `out`, in order
// (blank lines have none): what process() gives for each of the items
// read_sources would have read instead. Runs on any thread; `block` is left
// spent.
void process_block(Block& block, const Corpus& corpus, std::vector<Result>& out);

}  // namespace vorn::dedup
