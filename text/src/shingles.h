// The shingle hashes of a text in one pass over its bytes, counting its
// words on the way: the FNV-1a states of the (up to) three shingles open at
// a word advance together over each byte, instead of every word being
// hashed once per shingle it belongs to. No buffer per shingle and no array
// of word views.
#pragma once

#include <cstddef>
#include <cstdint>

#include "spaces.h"
#include "vorn/text/text.h"

namespace vorn::text {

class Shingles {
public:
    Shingles(const std::uint8_t* text, std::size_t len) noexcept : p_(text), end_(text + len) {}

    // The next shingle hash in order, or false after the last.
    bool next(std::uint64_t& hash) noexcept {
        for (;;) {
            p_ = spaces::skip_space(p_, end_);
            if (p_ == end_) return last(hash);
            const std::uint8_t* stop = spaces::word_end(p_, end_);
            // A new word: the two older open shingles take the joining space.
            two_back_ = (one_back_ ^ 0x20) * FNV_PRIME;
            one_back_ = (current_ ^ 0x20) * FNV_PRIME;
            current_ = FNV_OFFSET;
            std::uint64_t a = two_back_, b = one_back_, c = current_;
            for (const std::uint8_t* q = p_; q != stop; ++q) {
                std::uint64_t x = *q;
                a = (a ^ x) * FNV_PRIME;
                b = (b ^ x) * FNV_PRIME;
                c = (c ^ x) * FNV_PRIME;
            }
            two_back_ = a, one_back_ = b, current_ = c;
            p_ = stop;
            if (++words_ >= SHINGLE_WORDS) {
                hash = two_back_;
                return true;
            }
        }
    }

    // The words passed so far: all of them once next() has returned false.
    std::uint64_t words() const noexcept { return words_; }

private:
    // At the end of the text: one or two words make one shorter shingle.
    bool last(std::uint64_t& hash) noexcept {
        if (done_) return false;
        done_ = true;
        if (words_ == 1) hash = current_;
        if (words_ == 2) hash = one_back_;
        return words_ == 1 || words_ == 2;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    // States of the shingles that began two words back, one word back and at
    // the current word.
    std::uint64_t two_back_ = 0, one_back_ = 0, current_ = 0;
    std::uint64_t words_ = 0;
    bool done_ = false;
};

}  // namespace vorn::text
