// json::quote on arbitrary bytes (file names and ids may hold any): the
// literal is the one built here from the table of well-formed UTF-8 (UTF-8
// as it is, the quote, the backslash and control characters escaped, every
// other byte as \udc80 to \udcff), it is itself well-formed UTF-8, and
// json::parse reads it back as exactly the input's bytes. The engine's own
// UTF-8 sequence length agrees with the table at every step.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/dedup/io/json.h"
#include "fuzz_check.h"

namespace {

namespace json = vorn::dedup::json;

void check_quote(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::string expected = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = vorn::fuzz::strict_length(p + i, s.size() - i);
        REQUIRE(json::utf8_sequence_length(p + i, s.size() - i) == len);
        if (len > 1 || (len == 1 && p[i] >= 0x20 && p[i] != '"' && p[i] != '\\')) {
            expected.append(s.substr(i, len));  // UTF-8 as it is
            i += len;
            continue;
        }
        char esc[8];
        if (len == 0) {
            std::snprintf(esc, sizeof esc, "\\udc%02x", p[i]);
        } else if (p[i] < 0x20) {
            std::snprintf(esc, sizeof esc, "\\u%04x", p[i]);
        } else {
            std::snprintf(esc, sizeof esc, "\\%c", p[i]);
        }
        expected += esc;
        ++i;
    }
    expected += '"';
    const std::string quoted = json::quote(s);
    REQUIRE(quoted == expected);
    REQUIRE(vorn::fuzz::well_formed(quoted));
    std::string error;
    const std::optional<json::Value> v = json::parse(quoted, error);
    REQUIRE(v.has_value());
    REQUIRE(v->kind == json::Value::Kind::string);
    REQUIRE(v->text == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_quote(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
