// The canonical stream in one pass over the work: the text is canonicalised
// once, straight into the stream's buffer; one walk over its words counts
// them and hashes their shingles, which fold into minima on the stack; the
// lanes and counts are written into the same buffer, allocated once at its
// final length for every text whose lowercase is as long as it is.
#include "vorn/text/stream.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "spaces.h"

namespace vorn::text {
namespace {

static_assert(std::endian::native == std::endian::little, "lanes are stored little-endian as they are");

void put_u32_be(std::uint8_t* p, std::uint64_t value) noexcept {
    // Counts are written modulo 2^32.
    const std::uint32_t be = __builtin_bswap32(static_cast<std::uint32_t>(value));
    std::memcpy(p, &be, sizeof be);
}

std::uint64_t count_words(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    std::uint64_t words = 0;
    for (p = spaces::skip_space(p, end); p != end; p = spaces::skip_space(spaces::word_end(p, end), end)) ++words;
    return words;
}

constexpr std::size_t LANES_BYTES = LANE_BYTES * SIGNATURE_LANES;

}  // namespace

core::Bytes canonical_stream(const std::uint8_t* text, std::size_t len, core::cpu::Isa isa) noexcept {
    len = without_trailing_space(text, len);
    auto stream = core::Bytes::with_capacity(core::checked_add(len, 1 + STREAM_OVERHEAD));
    if (len == 0) {
        // White space alone, or nothing: no words, every lane all ones.
        std::uint8_t* p = stream.extend_uninit(1 + STREAM_OVERHEAD);
        std::memset(p, 0, COUNTS_BYTES);
        p[COUNTS_BYTES] = '\n';
        std::memset(p + COUNTS_BYTES + 1, 0xFF, LANES_BYTES);
        return stream;
    }
    stream.extend_uninit(COUNTS_BYTES);  // written last
    const bool stable = append_canonical(stream, text, len);
    const std::uint8_t* canonical = stream.data() + COUNTS_BYTES;
    const std::uint8_t* canonical_end = stream.data() + stream.size();

    Minima minima;
    reset(minima);
    std::uint64_t words;
    if (stable) {
        words = fold_shingles(minima, canonical, static_cast<std::size_t>(canonical_end - canonical), isa);
    } else {
        // This canonical text may not be its own canonical text: the lanes
        // are those of the canonical text canonicalised once more, the
        // counts those of the first.
        core::Bytes again = canonicalize(canonical, static_cast<std::size_t>(canonical_end - canonical));
        fold_shingles(minima, again.data(), again.size(), isa);
        words = count_words(canonical, canonical_end);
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
