// A small strict JSON reader for JSON Lines input (documents and stored
// fingerprints), and the string escaping of JSON output.
#pragma once

#include <cstddef>
#include <initializer_list>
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
    // An array or object that was checked but not built (parse_members):
    // only its kind is known.
    bool elided = false;
    // A string's decoded bytes, or a number's literal as written (its value
    // is never needed, only its text).
    std::string text;
    std::vector<Value> items;     // array
    std::vector<Member> members;  // object, in input order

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
// UTF-8 are kept as they are, so the text stays malformed and whoever uses
// it (the fingerprint) rejects it with the document's id in hand rather than
// the whole line. An unpaired escape \udc80 to \udcff stands for the single
// byte 0x80 to 0xff, as quote() writes a byte that is not UTF-8; any other
// unpaired surrogate escape becomes its three-byte form.
std::optional<Value> parse(std::string_view in, std::string& error);

// Parses like parse(), building only what a reader of a few members of one
// object needs, so that a line's other members cost no memory whatever they
// hold: of an object, only the members named in `wanted` are kept, each
// scalar whole, an array only when it holds at most `max_items` scalars and
// an object never (the others come back `elided`); the other members are
// checked for their grammar alone. A value that is not an object comes back
// with its kind alone. Only the wanted names are checked for repeats.
std::optional<Value> parse_members(std::string_view in, std::initializer_list<std::string_view> wanted,
                                   std::size_t max_items, std::string& error);

// `s` as a JSON string literal. A byte that is not part of well-formed
// UTF-8 (file names may hold any) is written as the escape \udc80 to \udcff
// that parse() reads back as that byte, so the bytes survive exactly;
// well-formed UTF-8 is written as it is.
std::string quote(std::string_view s);

// The length of the well-formed UTF-8 sequence at p (n bytes left), or 0.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t n);

}  // namespace vorn::dedup::json
