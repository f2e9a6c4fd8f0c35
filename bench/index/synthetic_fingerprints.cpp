// Writes synthetic stored fingerprints (the binary format `vorn-text
// fingerprint --format binary` writes) with planted near-duplicates, fast
// and reproducibly, so that index runs at scale need no corpus: document i
// of a seed is always the same, whichever range is asked for.
//
// Usage: synthetic_fingerprints SEED FIRST COUNT [COPY_RATE [PREFIX]] >FILE
// Documents FIRST .. FIRST+COUNT-1 are named PREFIX<i> (default "doc-").
// Each is, with probability COPY_RATE (default 0.2), a near-duplicate of an
// earlier document: that one's original lanes with 0 to 48 of the 128
// replaced (a fifth of the copies exact); otherwise random lanes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::uint64_t mix(std::uint64_t x) {  // SplitMix64
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

struct Rng {
    std::uint64_t state;
    std::uint64_t next() { return state = mix(state); }
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// The lanes document i would have as an original.
void original(std::uint64_t seed, std::uint64_t i, std::uint64_t* lanes) {
    Rng r{mix(seed ^ mix(i))};
    for (int l = 0; l < 128; ++l) lanes[l] = r.next();
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) out += static_cast<char>(v >> (8 * b) & 0xFF);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: synthetic_fingerprints SEED FIRST COUNT [COPY_RATE [PREFIX]] >FILE\n", stderr);
        return 2;
    }
    const std::uint64_t seed = std::strtoull(argv[1], nullptr, 10);
    const std::uint64_t first = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t count = std::strtoull(argv[3], nullptr, 10);
    const double copy_rate = argc > 4 ? std::strtod(argv[4], nullptr) : 0.2;
    const std::string prefix = argc > 5 ? argv[5] : "doc-";
    std::string out = "VORNSIG1";
    std::uint64_t lanes[128];
    for (std::uint64_t i = first; i < first + count; ++i) {
        Rng r{mix(~seed ^ mix(i))};
        if (i > 0 && r.unit() < copy_rate) {
            original(seed, r.next() % i, lanes);
            const std::uint64_t edits = r.unit() < 0.2 ? 0 : r.next() % 49;
            for (std::uint64_t e = 0; e < edits; ++e) lanes[r.next() % 128] = r.next();
        } else {
            original(seed, i, lanes);
        }
        const std::string id = prefix + std::to_string(i);
        put_le(out, id.size(), 4);
        out += id;
        out += '\0';          // a JSON Lines id, not a file
        put_le(out, 100, 4);  // words
        put_le(out, 98, 4);   // shingles
        put_le(out, 600, 8);  // canonical bytes
        for (std::uint64_t lane : lanes) put_le(out, lane, 8);
        if (out.size() > (1u << 20)) {
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
            out.clear();
        }
    }
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
