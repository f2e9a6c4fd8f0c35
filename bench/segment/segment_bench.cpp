// Speed of segmentation on real text: the fingerprint of each document
// against the fingerprint of its segmented form (segment, then the same
// fingerprint), and segment alone, in alternating rounds (the best round
// counts), for CJK, Thai and English; with the shingles each side folds,
// which is where the segmented fingerprint's time goes. Also checks that
// segmenting leaves every document of the Brown corpus as it is, so that its
// fingerprints are the same with and without.
//
// Usage: segment_bench CORPUS_DIR [--quick] (bench/segment/run.sh fetches the
// corpora and passes the directory).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/core/cpu.h"
#include "vorn/text/segment.h"
#include "vorn/text/stream.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Corpus {
    std::string name;
    std::vector<std::string> docs;
    std::size_t bytes = 0;
};

std::string read(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The documents of `dir` whose file names (without .txt) are listed; all
// .txt files when none is.
Corpus load(const fs::path& dir, const std::string& name, const std::vector<std::string>& stems = {}) {
    Corpus c{name, {}, 0};
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        const fs::path& p = e.path();
        if (p.extension() != ".txt") continue;
        if (stems.empty() || std::find(stems.begin(), stems.end(), p.stem().string()) != stems.end())
            files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        c.docs.push_back(read(f));
        c.bytes += c.docs.back().size();
    }
    if (c.docs.empty() || (!stems.empty() && c.docs.size() != stems.size())) {
        std::fprintf(stderr, "segment_bench: %s: found %zu of the documents in %s\n", name.c_str(), c.docs.size(),
                     dir.c_str());
        std::exit(1);
    }
    return c;
}

const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

double quick_factor = 1.0;

// Best seconds per pass of each function, in alternating rounds of at least
// 0.1 s each.
std::vector<double> measure(const std::vector<std::function<void()>>& fs) {
    std::vector<double> best(fs.size(), 1e300);
    const int rounds = quick_factor < 1 ? 3 : 9;
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < fs.size(); ++i) {
            std::size_t passes = 0;
            double elapsed = 0;
            const auto start = Clock::now();
            do {
                fs[i]();
                ++passes;
                elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            } while (elapsed < 0.1 * quick_factor);
            best[i] = std::min(best[i], elapsed / static_cast<double>(passes));
        }
    }
    return best;
}

// The shingle count of a stream: big-endian 32 bits at offset 4.
std::uint64_t shingles_of(const vorn::core::Bytes& stream) {
    return std::uint64_t{stream[4]} << 24 | std::uint64_t{stream[5]} << 16 | std::uint64_t{stream[6]} << 8 | stream[7];
}

volatile std::uint64_t sink;

void run(const Corpus& c) {
    const auto isa = vorn::core::cpu::best();
    std::uint64_t plain_shingles = 0, segmented_shingles = 0, changed = 0;
    for (const std::string& d : c.docs) {
        plain_shingles += shingles_of(vorn::text::canonical_stream(u8(d), d.size(), isa));
        vorn::core::Bytes s;
        if (vorn::text::segment(u8(d), d.size(), s)) {
            ++changed;
            segmented_shingles += shingles_of(vorn::text::canonical_stream(s.data(), s.size(), isa));
        } else {
            segmented_shingles += shingles_of(vorn::text::canonical_stream(u8(d), d.size(), isa));
        }
    }
    // The segmented texts, for the fingerprint of a segmented text alone.
    std::vector<std::string> segmented;
    for (const std::string& d : c.docs) {
        vorn::core::Bytes s;
        segmented.push_back(vorn::text::segment(u8(d), d.size(), s)
                                ? std::string(reinterpret_cast<const char*>(s.data()), s.size())
                                : d);
    }
    const auto best = measure({
        [&] {
            for (const std::string& d : c.docs) sink = vorn::text::canonical_stream(u8(d), d.size(), isa).size();
        },
        [&] {
            for (const std::string& d : c.docs) {
                vorn::core::Bytes s;
                const bool seg = vorn::text::segment(u8(d), d.size(), s);
                sink = (seg ? vorn::text::canonical_stream(s.data(), s.size(), isa)
                            : vorn::text::canonical_stream(u8(d), d.size(), isa))
                           .size();
            }
        },
        [&] {
            for (const std::string& d : c.docs) {
                vorn::core::Bytes s;
                sink = vorn::text::segment(u8(d), d.size(), s) ? s.size() : d.size();
            }
        },
        [&] {
            for (const std::string& d : segmented) sink = vorn::text::canonical_stream(u8(d), d.size(), isa).size();
        },
    });
    const double mb = static_cast<double>(c.bytes) / 1e6;
    std::printf(
        "%-8s %5zu docs %8.1f KB %6zu changed | shingles %8llu -> %8llu (x%.1f)\n", c.name.c_str(), c.docs.size(),
        static_cast<double>(c.bytes) / 1e3, static_cast<std::size_t>(changed),
        static_cast<unsigned long long>(plain_shingles), static_cast<unsigned long long>(segmented_shingles),
        static_cast<double>(segmented_shingles) / static_cast<double>(std::max<std::uint64_t>(plain_shingles, 1)));
    std::printf(
        "         fingerprint %8.1f MB/s | segmented %8.1f MB/s = %.2fx | segment alone %8.1f MB/s, "
        "%4.1f%% of the segmented time; the segmented text alone %8.1f MB/s\n",
        mb / best[0], mb / best[1], best[0] / best[1], mb / best[2], 100.0 * best[2] / best[1], mb / best[3]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: segment_bench CORPUS_DIR [--quick]\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick_factor = 0.2;
    }
    const fs::path dir = argv[1];
    const Corpus brown = load(dir / "brown", "English");
    // Every Brown document stays as it is: the same bytes, so the same fingerprint.
    std::size_t brown_changed = 0;
    for (const std::string& d : brown.docs) {
        vorn::core::Bytes s;
        if (vorn::text::segment(u8(d), d.size(), s)) ++brown_changed;
    }
    std::printf("Brown corpus: segment changed %zu of its %zu documents%s\n", brown_changed, brown.docs.size(),
                brown_changed == 0 ? " (so their fingerprints are the same with and without)" : "");
    if (brown_changed != 0) return 1;

    std::printf("segment_bench: the best of alternating rounds, %s; MB of input text\n",
                vorn::core::cpu::name(vorn::core::cpu::best()));
    run(load(
        dir / "udhr", "CJK",
        {"cmn_hans", "cmn_hant", "cmn_hans_beijing", "cmn_hans_guiyang", "cmn_hans_harbin", "cmn_hans_nanjing",
         "cmn_hans_tianjin", "yue", "wuu", "gan", "hak", "hsn", "nan", "cjy", "023", "jpn", "jpn_osaka", "jpn_tokyo"}));
    run(load(dir / "udhr", "Thai", {"tha", "tha2"}));
    run(brown);
    return 0;
}
