// A second reader of the JSON grammar the engine reads (dedup/io/json.h),
// written apart from dedup/io/json.cpp and as plainly as it can be: one
// recursive descent, no fast paths, no limits on the work a line costs. The
// fuzz targets and the reader's tests hold the engine's reader to it; it is
// never used to read input.
//
// The grammar is RFC 8259's: one value surrounded by optional white space
// (space, tab, line feed, carriage return), no trailing commas, no leading
// zeros, no comments; at most 256 arrays and objects deep; no member name
// repeated within an object, names compared after unescaping. A string's
// bytes are kept as they are, even where they are not UTF-8; an unpaired
// escape \udc80 to \udcff is the single byte 0x80 to 0xff, and any other
// unpaired surrogate escape becomes its three-byte form. Numbers keep their
// literal text.
//
// The result is the engine's own json::Value, so that the two readers'
// answers compare member by member; nothing of the engine's code is called.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/dedup/io/json.h"

namespace vorn::testing {

// The value `text` holds, or nullopt where the grammar rejects it.
std::optional<dedup::json::Value> json_reference(std::string_view text);

// As json_reference, with the rule on repeats that json::parse_members
// follows: only the `wanted` names, and only in the outermost object, may
// not repeat. The value comes back whole; parse_members builds less of it.
std::optional<dedup::json::Value> json_reference(std::string_view text, const std::vector<std::string>& wanted);

// The same value: kinds, literals, decoded strings, items and members in
// order (`elided` is not compared).
bool same_json(const dedup::json::Value& a, const dedup::json::Value& b);

}  // namespace vorn::testing
