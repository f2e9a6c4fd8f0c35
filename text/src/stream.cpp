// The canonical stream in one pass over the work: the text is canonicalised
// once, straight into the stream's buffer; one walk over its words counts
// them and hashes their shingles, which fold into minima on the stack; the
// lanes and counts are written into the same buffer, allocated once at its
// final length for every text whose lowercase is as long as it is.
#include "vorn/text/stream.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "lanes.h"
#include "spaces.h"
#include "vorn/core/utf8.h"
#include "vorn/unicode/case.h"
#include "vorn/unicode/nfc.h"

namespace vorn::text {
namespace {

static_assert(std::endian::native == std::endian::little, "lanes are stored little-endian as they are");

void put_u32_be(std::uint8_t* p, std::uint64_t value) noexcept {
    // Counts are written modulo 2^32.
    const std::uint32_t be = __builtin_bswap32(static_cast<std::uint32_t>(value));
    std::memcpy(p, &be, sizeof be);
}

constexpr std::size_t LANES_BYTES = LANE_BYTES * SIGNATURE_LANES;

// The shingles of a canonical text canonicalised once more, as NFC hands
// the result over: what it keeps of the canonical text is hashed where it
// lies, and only the segments it changes are lowercased into a buffer of
// their own. Lowercasing leaves the rest as it is (it is lowercase already),
// and needs no Final_Sigma: no capital sigma is in a lowercase text, and
// none comes out of NFC where there was none (the tests hold the data to
// this). With `collect`, the hashes are appended there too.
class HashAgain final : public unicode::NfcPieces {
public:
    HashAgain(Minima& m, core::cpu::Isa isa, core::Vec<std::uint64_t>* collect) noexcept
        : m_(m), isa_(isa), fold_(lanes::FOLD_PIECE.of(isa)), collect_(collect) {}

    void kept(const std::uint8_t* text, std::size_t len) noexcept override { piece(text, len); }

    void changed(const std::uint32_t* cps, std::size_t n) noexcept override {
        segment_.clear();
        std::uint8_t* p = segment_.extend_uninit(core::checked_mul(n, 8));
        for (std::size_t k = 0; k < n; ++k) {
            const unicode::Lower lower = unicode::lowercase(cps[k]);
            for (std::uint8_t i = 0; i < lower.len; ++i) p += core::utf8::encode(lower.cps[i], p);
        }
        segment_.truncate(static_cast<std::size_t>(p - segment_.data()));
        piece(segment_.data(), segment_.size());
    }

    std::uint64_t finish() noexcept { return lanes::fold_end(m_, walk_, isa_, collect_); }

private:
    void piece(const std::uint8_t* text, std::size_t len) noexcept { fold_(m_, walk_, text, len, collect_); }

    Minima& m_;
    const core::cpu::Isa isa_;
    const lanes::FoldPieceFn fold_;
    core::Vec<std::uint64_t>* const collect_;
    Walk walk_;
    core::Bytes segment_;
};

// The start of the word around `at` (a code point of it) in [begin, ...).
const std::uint8_t* word_start(const std::uint8_t* begin, const std::uint8_t* at) noexcept {
    while (at > begin) {
        const std::uint8_t* q = at;
        if (is_white_space(core::utf8::prev(begin, q))) break;
        at = q;
    }
    return at;
}

// The shingles of a canonical text that may not be its own canonical text,
// as they are once it is canonicalised again: its words that hold an
// unsettled place are taken through NFC again (and what NFC changes of them
// lowercased), the rest of the text is hashed where it lies. White space is
// never changed by lowercasing and is a plain starter, so NFC works word by
// word here. With `collect`, the hashes are appended there too. Returns the
// word count.
std::uint64_t fold_canonical_again(Minima& m, const std::uint8_t* text, std::size_t len,
                                   const core::Vec<unicode::Unsettled>& unsettled, core::cpu::Isa isa,
                                   core::Vec<std::uint64_t>* collect) noexcept {
    const std::uint8_t* const end = text + len;
    HashAgain again(m, isa, collect);
    const std::uint8_t* done = text;
    for (const unicode::Unsettled& u : unsettled) {
        if (u.begin >= len) break;
        const std::uint8_t* first = word_start(text, text + u.begin);
        const std::uint8_t* last = text + (u.end < len ? u.end : len) - 1;
        while ((*last & 0xC0) == 0x80) --last;
        const std::uint8_t* after = spaces::word_end(last, end);
        if (first < done) first = done;
        if (after <= first) continue;
        again.kept(done, static_cast<std::size_t>(first - done));
        unicode::nfc_pieces(first, static_cast<std::size_t>(after - first), again);
        done = after;
    }
    again.kept(done, static_cast<std::size_t>(end - done));
    return again.finish();
}

}  // namespace

core::Bytes canonical_stream(const std::uint8_t* text, std::size_t len, core::cpu::Isa isa,
                             core::Vec<std::uint64_t>* shingles, core::Bytes buffer) noexcept {
    len = without_trailing_space(text, len);
    const std::size_t capacity = stream_capacity(len);
    auto stream = buffer.capacity() >= capacity ? std::move(buffer) : core::Bytes::with_capacity(capacity);
    stream.clear();
    if (len == 0) {
        // White space alone, or nothing: no words, every lane all ones.
        std::uint8_t* p = stream.extend_uninit(1 + STREAM_OVERHEAD);
        std::memset(p, 0, COUNTS_BYTES);
        p[COUNTS_BYTES] = '\n';
        std::memset(p + COUNTS_BYTES + 1, 0xFF, LANES_BYTES);
        return stream;
    }
    stream.extend_uninit(COUNTS_BYTES);  // written last
    core::Vec<unicode::Unsettled> unsettled;
    const bool stable = append_canonical(stream, text, len, unsettled);
    const std::uint8_t* canonical = stream.data() + COUNTS_BYTES;
    const std::size_t canonical_len = stream.size() - COUNTS_BYTES;

    Minima minima;
    reset(minima);
    std::uint64_t words;
    if (stable) {
        words = fold_shingles(minima, canonical, canonical_len, isa, shingles);
    } else {
        // This canonical text may not be its own canonical text: the lanes
        // are those of the canonical text canonicalised once more, the
        // counts those of the first. Both have the same words: their white
        // space is the same code points in the same places, since NFC and
        // lowercasing keep white space as it is, make none, and never make a
        // word empty.
        for (unicode::Unsettled& u : unsettled) {
            u.begin -= COUNTS_BYTES;
            u.end -= COUNTS_BYTES;
        }
        words = fold_canonical_again(minima, canonical, canonical_len, unsettled, isa, shingles);
    }

    stream.reserve_exact(LANES_BYTES);
    std::memcpy(stream.extend_uninit(LANES_BYTES), minima.lane, LANES_BYTES);
    // Only where normalisation or lowercasing changed the text's length
    // does the buffer differ from its final length.
    stream.shrink_to_fit();
    put_u32_be(stream.data(), words);
    put_u32_be(stream.data() + 4, shingle_count(words));
    return stream;
}

}  // namespace vorn::text
