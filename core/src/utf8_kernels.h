// UTF-8 validation, one kernel per instruction set: the portable one walks
// the text sequence by sequence (utf8.cpp); the vector ones (utf8_avx2.cpp,
// utf8_avx512.cpp, utf8_avx512_vbmi.cpp) check a whole vector of bytes at
// once with the nibble lookups below, after Keiser and Lemire, "Validating
// UTF-8 in less than one instruction per byte" (2021).
//
// Every rule of well-formed UTF-8 is a rule about a byte and the byte
// before it, except one. Each rule broken by a pair (previous, current) sets
// one bit in all three of: a table indexed by the previous byte's high
// nibble, one indexed by its low nibble, and one indexed by the current
// byte's high nibble; where the three lookups, ANDed, are not zero, the pair
// is malformed. The exception is the third and fourth byte of a sequence: a
// continuation byte after a continuation byte (bit TWO_CONTS) is well-formed
// exactly where the byte two back starts a sequence of three or four bytes
// or the byte three back one of four; there the bit is expected and cleared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::core::utf8 {

using ValidateFn = bool (*)(const std::uint8_t* text, std::size_t len) noexcept;

bool is_valid_portable(const std::uint8_t* text, std::size_t len) noexcept;
bool is_valid_avx2(const std::uint8_t* text, std::size_t len) noexcept;
bool is_valid_avx512(const std::uint8_t* text, std::size_t len) noexcept;
bool is_valid_avx512_vbmi(const std::uint8_t* text, std::size_t len) noexcept;

namespace lookup {

// A lead byte (C0..FF) not followed by a continuation byte.
inline constexpr std::uint8_t TOO_SHORT = 1 << 0;
// A continuation byte after an ASCII byte.
inline constexpr std::uint8_t TOO_LONG = 1 << 1;
// E0 followed by 80..9F: a three-byte form of a two-byte code point.
inline constexpr std::uint8_t OVERLONG_3 = 1 << 2;
// F4 followed by 90..BF, F5..FF followed by 90..BF: above U+10FFFF.
inline constexpr std::uint8_t TOO_LARGE = 1 << 3;
// ED followed by A0..BF: a surrogate.
inline constexpr std::uint8_t SURROGATE = 1 << 4;
// C0 or C1 followed by a continuation byte: a two-byte form of ASCII.
inline constexpr std::uint8_t OVERLONG_2 = 1 << 5;
// F0 followed by 80..8F (a four-byte form of a three-byte code point), and
// F5..FF followed by 80..8F: both have the same high nibbles, so they share
// the bit.
inline constexpr std::uint8_t OVERLONG_4_OR_TOO_LARGE = 1 << 6;
// A continuation byte after a continuation byte.
inline constexpr std::uint8_t TWO_CONTS = 1 << 7;

inline constexpr std::uint8_t ANY_LOW = TOO_SHORT | TOO_LONG | TWO_CONTS;

// Indexed by the previous byte's high nibble.
alignas(16) inline constexpr std::uint8_t PREVIOUS_HIGH[16] = {
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,  // 0x..7x: ASCII
    TWO_CONTS,
    TWO_CONTS,
    TWO_CONTS,
    TWO_CONTS,                                        // 8x..Bx: continuation
    TOO_SHORT | OVERLONG_2,                           // Cx
    TOO_SHORT,                                        // Dx
    TOO_SHORT | OVERLONG_3 | SURROGATE,               // Ex
    TOO_SHORT | TOO_LARGE | OVERLONG_4_OR_TOO_LARGE,  // Fx
};

// Indexed by the previous byte's low nibble.
alignas(16) inline constexpr std::uint8_t PREVIOUS_LOW[16] = {
    ANY_LOW | OVERLONG_3 | OVERLONG_2 | OVERLONG_4_OR_TOO_LARGE,  // x0: C0, E0, F0
    ANY_LOW | OVERLONG_2,                                         // x1: C1
    ANY_LOW,
    ANY_LOW,
    ANY_LOW | TOO_LARGE,                            // x4: F4
    ANY_LOW | TOO_LARGE | OVERLONG_4_OR_TOO_LARGE,  // x5..xF: F5..FF
    ANY_LOW | TOO_LARGE | OVERLONG_4_OR_TOO_LARGE,
    ANY_LOW | TOO_LARGE | OVERLONG_4_OR_TOO_LARGE,
    ANY_LOW | TOO_LARGE | OVERLONG_4_OR_TOO_LARGE,
    ANY_LOW | TOO_LARGE | OVERLONG_4_OR_TOO_LARGE,
    ANY_LOW | TOO_LARGE | OVERLONG_4_OR_TOO_LARGE,
    ANY_LOW | TOO_LARGE | OVERLONG_4_OR_TOO_LARGE,
    ANY_LOW | TOO_LARGE | OVERLONG_4_OR_TOO_LARGE,
    ANY_LOW | TOO_LARGE | OVERLONG_4_OR_TOO_LARGE | SURROGATE,  // xD: ED
    ANY_LOW | TOO_LARGE | OVERLONG_4_OR_TOO_LARGE,
    ANY_LOW | TOO_LARGE | OVERLONG_4_OR_TOO_LARGE,
};

// Indexed by the current byte's high nibble.
inline constexpr std::uint8_t CONTINUATION_80 = TOO_LONG | OVERLONG_2 | TWO_CONTS;
alignas(16) inline constexpr std::uint8_t CURRENT_HIGH[16] = {
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,                                               // ASCII
    CONTINUATION_80 | OVERLONG_3 | OVERLONG_4_OR_TOO_LARGE,  // 8x
    CONTINUATION_80 | OVERLONG_3 | TOO_LARGE,                // 9x
    CONTINUATION_80 | SURROGATE | TOO_LARGE,                 // Ax
    CONTINUATION_80 | SURROGATE | TOO_LARGE,                 // Bx
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,  // lead bytes
};

// A byte at least 0xE0 starts a sequence of three or four bytes, at least
// 0xF0 one of four: subtracted with saturation, these leave bit 7 set
// exactly there.
inline constexpr std::uint8_t THIRD_BYTE_FLOOR = 0xE0 - 0x80;
inline constexpr std::uint8_t FOURTH_BYTE_FLOOR = 0xF0 - 0x80;

// The largest values that the last, second last and third last byte of a
// block may have for no sequence to go on past it: subtracted from the block
// with saturation, whatever is left is a sequence the next block completes.
inline constexpr std::uint8_t MAX_LAST = 0xBF, MAX_SECOND_LAST = 0xDF, MAX_THIRD_LAST = 0xEF;

}  // namespace lookup
}  // namespace vorn::core::utf8
