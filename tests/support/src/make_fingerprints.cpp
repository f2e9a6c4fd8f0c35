// Writes N synthetic stored fingerprints (the binary format `vorn-text
// fingerprint --format binary` writes) with seeded, planted near-duplicates,
// without any text: dedup and the index at scale without a corpus of that
// size.
//
//   make_fingerprints OUT N [--seed S] [--first F] [--prefix P]
//                           [--copies SHARE] [--changed SHARE]
//                           [--flood K] [--one-band K --rows R]
//
// Documents F to F + N - 1 (F default 0) are written. Document i has random
// lanes, or (with probability --copies, default 0.1) is a copy of an earlier
// document's original with each lane changed with probability --changed
// (default 0.1): copies agree with their original on about 90% of the lanes
// and with each other on about 81%. --flood K makes the first K documents
// copies of document 0, pairwise similar but not identical (K(K-1)/2
// pairs); --one-band K makes the first K documents equal in the first R
// lanes (one band of R rows) and random elsewhere. Every document is a
// function of the seed and its number alone, so documents written in
// batches (--first) are those of one larger file, and a later batch, of
// other --copies, is near-duplicates of the earlier ones. Documents are
// named as those of one JSON Lines file: document i has the id
// PNNNNNNNNNN (i, ten digits; P default "doc-") on line i + 1 of
// synthetic.jsonl.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn/dedup/search/banding.h"
#include "vorn/dedup/formats/stored.h"

namespace {

using vorn::dedup::mix64;

struct Plan {
    std::uint64_t seed = 1, first = 0;
    std::string prefix = "doc-";
    double copies = 0.1, changed = 0.1;
    std::uint64_t flood = 0, one_band = 0;
    unsigned rows = 4;
};

// A stream of random numbers of its own for each (document, purpose).
class Random {
public:
    Random(const Plan& p, std::uint64_t doc, std::uint64_t purpose)
        : state_(mix64(p.seed ^ mix64(doc * 8 + purpose))) {}
    std::uint64_t next() { return mix64(state_ += 0x9E3779B97F4A7C15u); }
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

private:
    std::uint64_t state_;
};

enum Purpose : std::uint64_t { IS_COPY, ORIGINAL, LANES, CHANGES, SHARED };

bool is_copy(const Plan& p, std::uint64_t i) {
    if (i < p.flood) return i > 0;
    return i > 0 && Random(p, i, IS_COPY).unit() < p.copies;
}

// The document whose lanes `i` starts from: itself, or an original before it.
std::uint64_t origin(const Plan& p, std::uint64_t i) {
    while (is_copy(p, i)) i = i < p.flood ? 0 : Random(p, i, ORIGINAL).next() % i;
    return i;
}

vorn::dedup::Record document(const Plan& p, std::uint64_t i) {
    vorn::dedup::Record r;
    char number[24];
    std::snprintf(number, sizeof number, "%010llu", static_cast<unsigned long long>(i));
    r.id = p.prefix + number;
    r.id_kind = vorn::dedup::IdKind::text;
    r.origin = "synthetic.jsonl";
    r.line = i + 1;
    const std::uint64_t o = origin(p, i);
    Random lanes(p, o, LANES);
    for (auto& lane : r.lanes) lane = lanes.next();
    if (o != i) {
        Random changes(p, i, CHANGES);
        for (auto& lane : r.lanes) {
            if (changes.unit() < p.changed) lane = changes.next();
        }
    }
    if (i < p.one_band) {
        Random shared(p, 0, SHARED);
        for (unsigned l = 0; l < p.rows && l < r.lanes.size(); ++l) r.lanes[l] = shared.next();
    }
    r.words = 300 + static_cast<std::uint32_t>(lanes.next() % 700);
    r.shingles = r.words - 2;
    r.canonical_bytes = std::uint64_t{r.words} * 6;
    return r;
}

[[noreturn]] void usage() {
    std::fputs(
        "usage: make_fingerprints OUT N [--seed S] [--first F] [--prefix P] [--copies SHARE] "
        "[--changed SHARE] [--flood K] [--one-band K --rows R]\n",
        stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) usage();
    Plan p;
    const std::uint64_t n = std::strtoull(argv[2], nullptr, 10);
    for (int a = 3; a + 1 < argc; a += 2) {
        const std::string opt = argv[a];
        const char* v = argv[a + 1];
        if (opt == "--seed") {
            p.seed = std::strtoull(v, nullptr, 10);
        } else if (opt == "--first") {
            p.first = std::strtoull(v, nullptr, 10);
        } else if (opt == "--prefix") {
            p.prefix = v;
        } else if (opt == "--copies") {
            p.copies = std::strtod(v, nullptr);
        } else if (opt == "--changed") {
            p.changed = std::strtod(v, nullptr);
        } else if (opt == "--flood") {
            p.flood = std::strtoull(v, nullptr, 10);
        } else if (opt == "--one-band") {
            p.one_band = std::strtoull(v, nullptr, 10);
        } else if (opt == "--rows") {
            p.rows = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        } else {
            usage();
        }
    }
    if ((argc - 3) % 2 != 0) usage();
    std::FILE* out = std::strcmp(argv[1], "-") == 0 ? stdout : std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    static char buffer[1 << 20];
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
    vorn::dedup::FingerprintWriter writer(out, vorn::dedup::StoredFormat::binary);
    for (std::uint64_t i = p.first; i < p.first + n; ++i) writer.write(document(p, i));
    writer.finish();  // a failed write throws, naming the output
    if (out != stdout && std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
