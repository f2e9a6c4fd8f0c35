// The engine's JSON reader on arbitrary bytes, against the reference reader
// of the test support (vorn/testing/json_reference.h): json::parse accepts
// exactly what the reference accepts and builds the same value, which
// written back out (json::quote for its strings) parses again to the same
// value; a rejection names its place as a byte offset within the input.
// json::parse_members agrees with the reference on acceptance and keeps of
// its value exactly the wanted members, each built or elided as it promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/dedup/io/json.h"
#include "fuzz_check.h"
#include "vorn/testing/json_reference.h"

namespace {

namespace json = vorn::dedup::json;
using json::Value;
using vorn::testing::json_reference;
using vorn::testing::same_json;

void write(const Value& v, std::string& out) {
    switch (v.kind) {
        case Value::Kind::null: out += "null"; break;
        case Value::Kind::boolean: out += v.boolean ? "true" : "false"; break;
        case Value::Kind::number: out += v.text; break;
        case Value::Kind::string: out += json::quote(v.text); break;
        case Value::Kind::array:
            out += '[';
            for (std::size_t k = 0; k < v.items.size(); ++k) {
                if (k != 0) out += ',';
                write(v.items[k], out);
            }
            out += ']';
            break;
        case Value::Kind::object:
            out += '{';
            for (std::size_t k = 0; k < v.members.size(); ++k) {
                if (k != 0) out += ',';
                out += json::quote(v.members[k].name);
                out += ':';
                write(v.members[k].value, out);
            }
            out += '}';
            break;
    }
}

void check_parse(std::string_view s) {
    std::string error;
    const std::optional<Value> v = json::parse(s, error);
    const std::optional<Value> expected = json_reference(s);
    REQUIRE(v.has_value() == expected.has_value());
    if (!v) {
        // "what at byte N", N an offset into the input.
        const std::string marker = " at byte ";
        const std::size_t at = error.rfind(marker);
        REQUIRE(at != std::string::npos && at > 0);
        const std::string n = error.substr(at + marker.size());
        REQUIRE(!n.empty() && n.size() <= 20 && (n[0] != '0' || n.size() == 1));
        for (char c : n) REQUIRE(c >= '0' && c <= '9');
        REQUIRE(std::strtoull(n.c_str(), nullptr, 10) <= s.size());
        return;
    }
    REQUIRE(same_json(*v, *expected));
    std::string text;
    write(*v, text);
    std::string again_error;
    const std::optional<Value> again = json::parse(text, again_error);
    REQUIRE(again.has_value());
    REQUIRE(same_json(*v, *again));
}

bool scalar(const Value& v) { return v.kind != Value::Kind::array && v.kind != Value::Kind::object; }

// parse_members keeps of the reference's value exactly the wanted members,
// scalars whole and arrays of at most `max_items` scalars, and the kind of
// anything else.
void check_members(std::string_view s) {
    const std::vector<std::string> wanted = {"id", "text", "a"};
    constexpr std::size_t MAX_ITEMS = 2;
    std::string error;
    const std::optional<Value> v = json::parse_members(s, {"id", "text", "a"}, MAX_ITEMS, error);
    const std::optional<Value> expected = json_reference(s, wanted);
    REQUIRE(v.has_value() == expected.has_value());
    if (!v) return;
    REQUIRE(v->kind == expected->kind);
    if (v->kind != Value::Kind::object) {
        // A value that is not an object comes back with its kind alone.
        REQUIRE(v->elided == (v->kind == Value::Kind::array) && v->items.empty() && v->members.empty());
        REQUIRE(v->text.empty());
        return;
    }
    std::size_t k = 0;
    for (const auto& [name, member] : expected->members) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
        REQUIRE(k < v->members.size() && v->members[k].name == name);
        const Value& got = v->members[k++].value;
        REQUIRE(got.kind == member.kind);
        const bool built = scalar(member) || (member.kind == Value::Kind::array && member.items.size() <= MAX_ITEMS &&
                                              std::all_of(member.items.begin(), member.items.end(), scalar));
        REQUIRE(got.elided == !built);
        if (built) {
            REQUIRE(same_json(got, member));
        } else {
            REQUIRE(got.items.empty() && got.members.empty());
        }
    }
    REQUIRE(k == v->members.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view s(reinterpret_cast<const char*>(data), size);
    check_parse(s);
    check_members(s);
    return 0;
}
