// UTF-8 for test and benchmark inputs: plain, without the library's code,
// so that what is tested is not also what builds its inputs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace vorn::testing {

// Appends the UTF-8 form of `cp` (no check that it is a scalar value: tests
// build surrogates on purpose).
inline void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | cp >> 6);
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | cp >> 18);
        s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The UTF-8 of a sequence of code points.
inline std::string utf8(std::initializer_list<std::uint32_t> cps) {
    std::string s;
    for (std::uint32_t cp : cps) append_utf8(s, cp);
    return s;
}

// A string's bytes, as the library takes text.
inline const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace vorn::testing
