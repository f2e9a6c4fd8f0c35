// The shingle hashes of a text in one pass over its bytes, counting its
// words on the way: the FNV-1a states of the (up to) three shingles open at
// a word advance together over each byte, instead of every word being
// hashed once per shingle it belongs to. No buffer per shingle and no array
// of word views.
//
// The walk may stop between any two code points and go on with the next
// piece of the same text: its state carries the open shingles and the count
// across, so a text can be hashed from pieces held in different places.
#pragma once

#include <cstddef>
#include <cstdint>

#include "spaces.h"
#include "vorn/text/text.h"

namespace vorn::text {

// (x ^ 0x20) * FNV_PRIME, the step that adds the joining space, is undone
// by multiplying with the prime's inverse modulo 2^64 (Newton's iteration
// doubles the correct low bits each step, from three).
constexpr std::uint64_t inverse_of(std::uint64_t odd) noexcept {
    std::uint64_t x = odd;
    for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
    return x;
}
inline constexpr std::uint64_t FNV_PRIME_INVERSE = inverse_of(FNV_PRIME);
static_assert(FNV_PRIME * FNV_PRIME_INVERSE == 1);

// The walk between pieces. Where a word closes, its shingles move up: the
// shingle begun two words back is complete (and handed over from the third
// word on), the one begun one word back and the word's own take the joining
// space and become the two older ones, and a new one begins.
struct Walk {
    std::uint64_t two_back = 0, one_back = 0, current = FNV_OFFSET;
    std::uint64_t words = 0;  // words closed so far
    bool in_word = false;     // a word is open at the end of the last piece

    void close(std::uint64_t& complete) noexcept {
        complete = two_back;
        two_back = (one_back ^ 0x20) * FNV_PRIME;
        one_back = (current ^ 0x20) * FNV_PRIME;
        current = FNV_OFFSET;
        ++words;
        in_word = false;
    }
};

// The shingles completed in the piece [p, end) of a text, one at a time,
// walking on from `w`: `w` is brought up to date once next() has returned
// false.
class PieceWalk {
public:
    PieceWalk(Walk& w, const std::uint8_t* p, const std::uint8_t* end) noexcept
        : w_(w), p_(p), end_(end), a_(w.two_back), b_(w.one_back), c_(w.current) {}

    bool next(std::uint64_t& hash) noexcept {
        while (p_ != end_) {
            if (!w_.in_word) {
                p_ = spaces::skip_space(p_, end_);
                if (p_ == end_) break;
                w_.in_word = true;
            }
            const std::uint8_t* stop = spaces::word_end(p_, end_);
            std::uint64_t a = a_, b = b_, c = c_;
            for (const std::uint8_t* q = p_; q != stop; ++q) {
                const std::uint64_t x = *q;
                a = (a ^ x) * FNV_PRIME;
                b = (b ^ x) * FNV_PRIME;
                c = (c ^ x) * FNV_PRIME;
            }
            p_ = stop;
            if (p_ == end_) {  // the word may go on in the next piece
                a_ = a, b_ = b, c_ = c;
                break;
            }
            const bool complete = w_.words >= SHINGLE_WORDS - 1;
            hash = a;
            a_ = (b ^ 0x20) * FNV_PRIME;
            b_ = (c ^ 0x20) * FNV_PRIME;
            c_ = FNV_OFFSET;
            ++w_.words;
            w_.in_word = false;
            if (complete) return true;
        }
        w_.two_back = a_, w_.one_back = b_, w_.current = c_;
        return false;
    }

private:
    Walk& w_;
    const std::uint8_t* p_;
    const std::uint8_t* const end_;
    std::uint64_t a_, b_, c_;  // the three open shingles, as in Walk
};

// Walks [p, end) on from `w`, handing each shingle completed there to `emit`.
template <class Emit>
void walk(Walk& w, const std::uint8_t* p, const std::uint8_t* end, Emit&& emit) noexcept {
    PieceWalk piece(w, p, end);
    for (std::uint64_t h; piece.next(h);) emit(h);
}

// The end of the text: closes its last word, and hands over the one shorter
// shingle of a text of one or two words (taken back from where closing its
// last word moved it). Returns the word count.
template <class Emit>
std::uint64_t walk_end(Walk& w, Emit&& emit) noexcept {
    if (w.in_word) {
        std::uint64_t complete;
        w.close(complete);
        if (w.words >= SHINGLE_WORDS) emit(complete);
    }
    if (w.words == 1) emit((w.one_back * FNV_PRIME_INVERSE) ^ 0x20);
    if (w.words == 2) emit((w.two_back * FNV_PRIME_INVERSE) ^ 0x20);
    return w.words;
}

}  // namespace vorn::text
