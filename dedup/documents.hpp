// One document fingerprinted through the public interface: a text, a file,
// a JSON Lines document, or whatever work item the sources produced.
#pragma once

#include <string>
#include <string_view>

#include "dedup/record.hpp"
#include "dedup/sources.hpp"

namespace vorn::dedup {

// `text` fingerprinted under `id`; `where` names the document in the message
// of a failure (malformed UTF-8).
Result fingerprint_text(std::string id, bool id_is_file, std::string_view text, const std::string& where);

// One file ("-": standard input) read and fingerprinted, its path the id.
Result fingerprint_file(const std::string& name);

// The item's outcome: its text fingerprinted, or its stored record decoded.
// Runs on any thread; `item` is left spent.
Result process(Item& item, const Corpus& corpus);

}  // namespace vorn::dedup
