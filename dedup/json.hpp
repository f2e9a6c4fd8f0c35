// A small strict JSON reader for JSON Lines input (documents and stored
// fingerprints), and the string escaping of JSON output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::dedup::json {

struct Member;

struct Value {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    // A string's decoded bytes, or a number's literal as written (its value
    // is never needed, only its text).
    std::string text;
    std::vector<Value> items;                           // array
    std::vector<Member> members;                         // object, in input order

    // The member named `key` of an object, or null.
    const Value* find(std::string_view key) const;
};

// A separate type, not std::pair<std::string, Value>: a pair cannot name the
// incomplete Value inside Value's own definition.
struct Member {
    std::string name;
    Value value;
};

// Parses exactly one JSON value (RFC 8259 grammar: no trailing commas, no
// leading zeros, no comments, no duplicate member names, nesting at most 256
// deep) surrounded by optional white space. On failure returns nullopt and
// describes the first fault, with its byte offset, in `error`.
//
// Strings are not checked for Unicode well-formedness: bytes that are not
// UTF-8 are kept as they are and an escaped unpaired surrogate becomes its
// three-byte form, so the text stays malformed and whoever uses it (the
// fingerprint) rejects it with the document's id in hand rather than the
// whole line.
std::optional<Value> parse(std::string_view in, std::string& error);

// `s` as a JSON string literal; bytes that are not UTF-8 (file names may
// hold any) become U+FFFD.
std::string quote(std::string_view s);

// `s` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string repair_utf8(std::string_view s);

// The length of the well-formed UTF-8 sequence at p (n bytes left), or 0.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t n);

}  // namespace vorn::dedup::json
