// Speed on real text, each figure next to a baseline measured in the same
// run, in alternating rounds (the best round counts), so that a busy machine
// slows both sides alike:
//
// - per call, on the empty text and on short texts: the fingerprint against
//   its floor, the lane loop for the same shingles plus one allocation of
//   the stream;
// - per document: the fingerprint against the portable build of the same
//   sources, against an earlier build when one is given (--baseline), and
//   per shingle against the lane loop alone;
// - canonicalize and nfc against ICU, validation against memcpy, and the
//   lane loop's kernels against the portable one.
//
// Usage: vorn_bench CORPUS_DIR PORTABLE_LIBRARY LIBRARY [--baseline LIBRARY] [--quick]
// (bench/run.sh fetches the corpora and passes the paths).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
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

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/ucasemap.h>
#include <unicode/uversion.h>

#include "vorn/core/utf8.h"
#include "vorn/testing/lanes.h"
#include "vorn/testing/reference.h"
#include "vorn/text/text.h"
#include "vorn/unicode/nfc.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vorn::core::cpu::Isa;

struct Corpus {
    std::string name;
    std::vector<std::string> docs;
    std::size_t bytes = 0;
};

Corpus load(const fs::path& dir, const std::string& name) {
    Corpus c{name, {}, 0};
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".txt") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        c.docs.push_back(ss.str());
        c.bytes += c.docs.back().size();
    }
    if (c.docs.empty()) {
        std::fprintf(stderr, "vorn_bench: no .txt files in %s\n", dir.c_str());
        std::exit(1);
    }
    return c;
}

// One large text: every document, in order.
Corpus joined(const Corpus& c, const std::string& name) {
    Corpus j{name, {std::string()}, c.bytes};
    for (const auto& d : c.docs) j.docs[0] += d;
    return j;
}

bool has_non_ascii(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
}

// Short texts: the first `size` bytes of each document, cut back to the end
// of a code point (and of a word where there is one); with `non_ascii`, only
// those with a byte outside ASCII.
Corpus shorts(const Corpus& c, const std::string& name, std::size_t size, bool non_ascii = false) {
    Corpus s{name, {}, 0};
    for (const auto& d : c.docs) {
        std::size_t n = std::min(size, d.size());
        while (n < d.size() && n > 0 && (static_cast<unsigned char>(d[n]) & 0xC0) == 0x80) --n;
        std::size_t space = d.rfind(' ', n);
        if (n < d.size() && space != std::string::npos && space > n / 2) n = space;
        std::string t = d.substr(0, n);
        if (non_ascii && !has_non_ascii(t)) continue;
        s.bytes += t.size();
        s.docs.push_back(std::move(t));
    }
    return s;
}

const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

volatile std::uint64_t g_sink;  // keeps results observable

double quick_factor = 1.0;
int rounds() { return quick_factor < 1 ? 3 : 11; }

// Best time of one pass of `f`: each round runs whole passes for at least
// `min_round` seconds; the best round's time per pass counts.
struct Timer {
    double best = 1e300;
    void round(const std::function<void()>& f) {
        const double min_round = 0.08 * quick_factor;
        std::size_t passes = 0;
        auto start = Clock::now();
        double elapsed = 0;
        do {
            f();
            ++passes;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < min_round);
        best = std::min(best, elapsed / static_cast<double>(passes));
    }
};

// Measures every function in alternating rounds, so that all see the same
// machine state; returns the best seconds per pass of each.
std::vector<double> measure(const std::vector<std::function<void()>>& fs) {
    std::vector<Timer> timers(fs.size());
    for (int r = 0; r < rounds(); ++r) {
        for (std::size_t i = 0; i < fs.size(); ++i) timers[i].round(fs[i]);
    }
    std::vector<double> best;
    for (const Timer& t : timers) best.push_back(t.best);
    return best;
}

std::pair<double, double> compare(const std::function<void()>& subject, const std::function<void()>& baseline) {
    std::vector<double> t = measure({subject, baseline});
    return {t[0], t[1]};
}

__attribute__((format(printf, 1, 2))) std::string fmt(const char* f, ...) {
    char buf[512];
    va_list args;
    va_start(args, f);
    std::vsnprintf(buf, sizeof buf, f, args);
    va_end(args);
    return buf;
}

// Throughput against a baseline: higher is better.
struct Row {
    std::string what, corpus, baseline;
    double mbs, base_mbs, ratio;
    std::string target;
    bool met;
};
std::vector<Row> rows;

// A time against a floor: lower is better. Times in `unit`; a negative
// allocation time is none.
struct FloorRow {
    std::string text, unit;
    double time, lanes, alloc, floor, ratio, max_ratio;
    std::string floor_is;
};
std::vector<FloorRow> floor_rows;

std::vector<std::string> notes;

double mbs(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

void row(const std::string& what, const Corpus& c, const std::string& baseline, std::pair<double, double> t,
         double min_ratio = 0) {
    double ratio = t.second / t.first;
    Row r{what, c.name, baseline, mbs(c.bytes, t.first), mbs(c.bytes, t.second), ratio, "", true};
    if (min_ratio > 0) {
        r.target = fmt(">= %.1fx", min_ratio);
        r.met = ratio >= min_ratio;
    }
    rows.push_back(r);
    std::fprintf(stderr, "  %-28s %-22s %9.1f MB/s   %-22s %9.1f MB/s   %6.2fx %s\n", what.c_str(), c.name.c_str(),
                 r.mbs, baseline.c_str(), r.base_mbs, ratio, r.target.c_str());
}

// --- the library through its C entry point, from a shared object -------------

using FingerprintFn = std::int32_t (*)(const std::uint8_t*, std::size_t, std::uint8_t**, std::size_t*);
using FreeFn = void (*)(std::uint8_t*, std::size_t);

struct Library {
    FingerprintFn fingerprint;
    FreeFn release;
};

Library open_library(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        std::fprintf(stderr, "vorn_bench: %s\n", dlerror());
        std::exit(1);
    }
    auto fp = reinterpret_cast<FingerprintFn>(dlsym(h, "vorn_text_fingerprint"));
    auto fr = reinterpret_cast<FreeFn>(dlsym(h, "vorn_text_free"));
    if (fp == nullptr || fr == nullptr) {
        std::fprintf(stderr, "vorn_bench: %s lacks the C entry points\n", path);
        std::exit(1);
    }
    return {fp, fr};
}

// Fingerprints every document; returns the total shingle count of the streams.
std::uint64_t fingerprint_all(const Library& lib, const Corpus& c) {
    std::uint64_t shingles = 0;
    for (const auto& d : c.docs) {
        std::uint8_t* out;
        std::size_t len;
        if (lib.fingerprint(u8(d), d.size(), &out, &len) != 0) std::abort();
        shingles += std::uint64_t{out[4]} << 24 | std::uint64_t{out[5]} << 16 | std::uint64_t{out[6]} << 8 | out[7];
        g_sink = g_sink + out[len - 1];
        lib.release(out, len);
    }
    return shingles;
}

bool same_streams(const Library& a, const Library& b, const Corpus& c) {
    for (const auto& d : c.docs) {
        std::uint8_t *x, *y;
        std::size_t lx, ly;
        a.fingerprint(u8(d), d.size(), &x, &lx);
        b.fingerprint(u8(d), d.size(), &y, &ly);
        bool same = lx == ly && std::memcmp(x, y, lx) == 0;
        a.release(x, lx);
        b.release(y, ly);
        if (!same) return false;
    }
    return true;
}

// --- ICU baselines -----------------------------------------------------------

struct Icu {
    const icu::Normalizer2* nfc;
    UCaseMap* lower;
    std::string normalised;
    std::vector<char> lowered;

    Icu() {
        UErrorCode err = U_ZERO_ERROR;
        nfc = icu::Normalizer2::getNFCInstance(err);
        lower = ucasemap_open("", 0, &err);  // root locale
        if (U_FAILURE(err)) {
            std::fprintf(stderr, "vorn_bench: ICU: %s\n", u_errorName(err));
            std::exit(1);
        }
    }
    ~Icu() { ucasemap_close(lower); }

    void normalise(const std::string& d) {
        UErrorCode err = U_ZERO_ERROR;
        normalised.clear();
        icu::StringByteSink<std::string> sink(&normalised, static_cast<int32_t>(d.size()));
        nfc->normalizeUTF8(0, icu::StringPiece(d.data(), static_cast<int32_t>(d.size())), sink, nullptr, err);
        if (U_FAILURE(err)) std::abort();
    }

    void normalise_and_lower(const std::string& d) {
        normalise(d);
        if (lowered.size() < 3 * normalised.size() + 16) lowered.resize(3 * normalised.size() + 16);
        UErrorCode err = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(lower, lowered.data(), static_cast<int32_t>(lowered.size()), normalised.data(),
                                         static_cast<int32_t>(normalised.size()), &err);
        if (U_FAILURE(err)) std::abort();
        g_sink = g_sink + static_cast<std::uint64_t>(n);
    }

    bool is_normalised(const std::string& d) {
        UErrorCode err = U_ZERO_ERROR;
        return nfc->isNormalizedUTF8(icu::StringPiece(d.data(), static_cast<int32_t>(d.size())), err);
    }
};

// --- the lane loop alone -----------------------------------------------------

// The shingle hashes of every document's canonical text, the long way round.
std::vector<std::vector<std::uint64_t>> shingle_hashes(const Corpus& c) {
    std::vector<std::vector<std::uint64_t>> all;
    for (const auto& d : c.docs) {
        vorn::core::Bytes canonical = vorn::text::canonicalize(u8(d), d.size());
        vorn::core::Vec<vorn::text::Word> words = vorn::text::split_words(canonical.data(), canonical.size());
        std::vector<std::uint64_t> hashes;
        std::size_t width = std::min<std::size_t>(words.size(), vorn::text::SHINGLE_WORDS);
        for (std::size_t i = 0; width != 0 && i + width <= words.size(); ++i) {
            hashes.push_back(vorn::text::shingle_hash(words.data() + i, width));
        }
        all.push_back(std::move(hashes));
    }
    return all;
}

std::uint64_t count_of(const std::vector<std::vector<std::uint64_t>>& hashes) {
    std::uint64_t n = 0;
    for (const auto& h : hashes) n += h.size();
    return n;
}

// The lane loop of every document's shingles, from fresh minima, as a
// fingerprint runs it.
void fold_all(vorn::testing::FoldFn fold, const std::vector<std::vector<std::uint64_t>>& hashes) {
    vorn::text::Minima m;
    for (const auto& h : hashes) {
        vorn::text::reset(m);
        fold(m, h.data(), h.size());
        g_sink = g_sink + m.lane[0];
    }
}

// One allocation of each text's stream, written once and given back: what a
// fingerprint cannot do without.
void allocate_streams(const std::vector<std::size_t>& sizes) {
    for (std::size_t n : sizes) {
        auto* p = static_cast<volatile std::uint8_t*>(std::malloc(n));
        p[n - 1] = 1;
        std::free(const_cast<std::uint8_t*>(p));
    }
}

std::vector<std::size_t> stream_sizes(const Library& lib, const Corpus& c) {
    std::vector<std::size_t> sizes;
    for (const auto& d : c.docs) {
        std::uint8_t* out;
        std::size_t len;
        lib.fingerprint(u8(d), d.size(), &out, &len);
        sizes.push_back(len);
        lib.release(out, len);
    }
    return sizes;
}

// A call on each text against its floor: the lane loop for its shingles plus
// one allocation of its stream.
void per_call(const Library& lib, const Corpus& c, double max_ratio, Isa best) {
    const auto hashes = shingle_hashes(c);
    const auto sizes = stream_sizes(lib, c);
    const vorn::testing::FoldFn fold = vorn::testing::fold_kernel(best);
    const std::vector<double> t = measure({[&] { fingerprint_all(lib, c); }, [&] { fold_all(fold, hashes); },
                                           [&] { allocate_streams(sizes); }});
    const double calls = static_cast<double>(c.docs.size());
    FloorRow r{c.name, "us", t[0] / calls * 1e6, t[1] / calls * 1e6, t[2] / calls * 1e6, 0, 0, max_ratio, ""};
    const bool shingles = count_of(hashes) != 0;
    r.floor = shingles ? r.lanes + r.alloc : r.alloc;
    r.floor_is = shingles ? "lane loop + one allocation" : "one allocation";
    r.ratio = r.time / r.floor;
    floor_rows.push_back(r);
    std::fprintf(stderr, "  per call  %-24s %8.3f us   lane loop %8.3f us   allocation %8.3f us   %5.2fx the floor\n",
                 c.name.c_str(), r.time, r.lanes, r.alloc, r.ratio);
}

std::size_t count_at_least(const Corpus& c, std::uint32_t lowest) {
    std::size_t n = 0;
    for (const auto& d : c.docs) {
        for (const auto* p = u8(d), *end = p + d.size(); p < end;) n += vorn::core::utf8::next(p) >= lowest;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR PORTABLE_LIBRARY LIBRARY [--baseline LIBRARY] [--quick]\n", argv[0]);
        return 2;
    }
    const char* baseline_path = nullptr;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick_factor = 0.3;
        } else if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) {
            baseline_path = argv[++i];
        } else {
            std::fprintf(stderr, "vorn_bench: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    const fs::path dir = argv[1];
    const Library portable = open_library(argv[2]);
    const Library fast = open_library(argv[3]);

    const Corpus english = load(dir / "brown", "English");
    const Corpus udhr = load(dir / "udhr", "UDHR NFC");
    const Corpus nfd = load(dir / "udhr-nfd", "UDHR NFD");
    const Corpus english_one = joined(english, "English, one text");
    const Corpus udhr_one = joined(udhr, "UDHR, one text");
    const Corpus english_100 = shorts(english, "English 100 B", 100);
    const Corpus english_1k = shorts(english, "English 1 KB", 1000);
    const Corpus udhr_100 = shorts(udhr, "non-ASCII 100 B (UDHR)", 100, true);
    const Corpus empty{"the empty text", std::vector<std::string>(1000), 0};

    const Isa best = vorn::core::cpu::best();
    std::fprintf(stderr, "lane kernels: %s; ICU %s\n", vorn::core::cpu::name(best), U_ICU_VERSION);
    std::fprintf(stderr, "corpora: English %zu documents, %zu bytes; UDHR %zu documents, %zu bytes (NFD %zu bytes)\n",
                 english.docs.size(), english.bytes, udhr.docs.size(), udhr.bytes, nfd.bytes);

    for (const Corpus* c : {&english, &udhr, &nfd, &english_100}) {
        if (!same_streams(fast, portable, *c)) {
            std::fprintf(stderr, "vorn_bench: the two builds disagree on %s\n", c->name.c_str());
            return 1;
        }
    }

    // Per call: the fixed cost of a call, and the work on a short text
    // against the work no fingerprint can avoid.
    per_call(fast, empty, 3.0, best);
    per_call(fast, english_100, 2.0, best);
    per_call(fast, english_1k, 0, best);
    per_call(fast, udhr_100, 0, best);

    // Per document: the shipped library against its portable build and,
    // when given, an earlier build.
    for (const Corpus* c : {&english, &english_one, &udhr, &udhr_one, &nfd, &english_100, &udhr_100}) {
        row("fingerprint", *c, "portable build", compare([&] { fingerprint_all(fast, *c); },
                                                          [&] { fingerprint_all(portable, *c); }));
    }
    if (baseline_path != nullptr) {
        const Library earlier = open_library(baseline_path);
        for (const Corpus* c : {&english, &udhr, &nfd}) {
            if (!same_streams(fast, earlier, *c)) {
                std::fprintf(stderr, "vorn_bench: the baseline build disagrees on %s\n", c->name.c_str());
                return 1;
            }
        }
        notes.push_back(fmt("baseline build: %s", baseline_path));
        for (const Corpus* c : {&english, &udhr, &nfd, &english_100, &udhr_100}) {
            row("fingerprint", *c, "baseline build",
                compare([&] { fingerprint_all(fast, *c); }, [&] { fingerprint_all(earlier, *c); }),
                c == &udhr || c == &nfd ? 1.5 : 0);
        }
    }

    // The lane loop alone: each vector kernel against the portable one, and
    // the whole fingerprint per shingle against it.
    const auto hashes = shingle_hashes(english);
    const std::uint64_t shingles = count_of(hashes);
    if (shingles != fingerprint_all(fast, english)) {
        std::fprintf(stderr, "vorn_bench: shingle counts disagree\n");
        return 1;
    }
    const vorn::testing::FoldFn portable_fold = vorn::testing::fold_kernel(Isa::portable);
    for (Isa isa : {Isa::avx512, Isa::avx2}) {
        if (!vorn::core::cpu::supports(isa)) continue;
        row(std::string("lane loop (") + vorn::core::cpu::name(isa) + ")", english, "portable lanes",
            compare([&] { fold_all(vorn::testing::fold_kernel(isa), hashes); }, [&] { fold_all(portable_fold, hashes); }));
    }
    {
        const vorn::testing::FoldFn fold = vorn::testing::fold_kernel(best);
        std::vector<vorn::core::Bytes> canonical;
        for (const auto& d : english.docs) canonical.push_back(vorn::text::canonicalize(u8(d), d.size()));
        // The whole call and its parts, per shingle, in the same rounds.
        const std::vector<double> t = measure({
            [&] { fingerprint_all(fast, english); },
            [&] { fold_all(fold, hashes); },
            [&] {
                for (const auto& d : english.docs) g_sink = g_sink + vorn::core::utf8::is_valid(u8(d), d.size());
            },
            [&] {
                for (const auto& d : english.docs) g_sink = g_sink + vorn::text::canonicalize(u8(d), d.size()).size();
            },
            [&] {
                vorn::text::Minima m;
                for (const auto& c : canonical) {
                    vorn::text::reset(m);
                    g_sink = g_sink + vorn::text::fold_shingles(m, c.data(), c.size(), best);
                }
            },
        });
        auto ns = [&](std::size_t i) { return t[i] / static_cast<double>(shingles) * 1e9; };
        floor_rows.push_back({"English documents, per shingle", "ns", ns(0), ns(1), -1, ns(1), ns(0) / ns(1), 1.3,
                              "lane loop"});
        notes.push_back(fmt("fingerprint of English per shingle: %.1f ns; its parts: validation %.1f, canonicalize "
                            "%.1f, hashing the shingles and folding them %.1f (of which the lane loop %.1f)",
                            ns(0), ns(2), ns(3), ns(4), ns(1)));
    }

    // canonicalize against ICU's NFC then lowercase; nfc against ICU's NFC.
    Icu icu;
    for (const Corpus* c : {&english, &udhr, &nfd, &english_100}) {
        double target = c == &english ? 2.0 : c == &english_100 ? 0 : 1.0;
        row("canonicalize", *c, "ICU NFC + lowercase", compare(
            [&] {
                for (const auto& d : c->docs) g_sink = g_sink + vorn::text::canonicalize(u8(d), d.size()).size();
            },
            [&] {
                for (const auto& d : c->docs) icu.normalise_and_lower(d);
            }), target);
    }
    for (const Corpus* c : {&english, &udhr, &nfd}) {
        row("nfc", *c, "ICU normalizeUTF8", compare(
            [&] {
                for (const auto& d : c->docs) g_sink = g_sink + vorn::unicode::nfc(u8(d), d.size()).size();
            },
            [&] {
                for (const auto& d : c->docs) icu.normalise(d);
            }));
    }
    // The quick check alone: one class and flag lookup per code point from U+0300 on.
    {
        auto t = compare(
            [&] {
                for (const auto& d : udhr.docs) g_sink = g_sink + vorn::unicode::quick_check_passes(u8(d), d.size());
            },
            [&] {
                for (const auto& d : udhr.docs) g_sink = g_sink + icu.is_normalised(d);
            });
        row("nfc quick check", udhr, "ICU isNormalizedUTF8", t);
        std::size_t looked_up = count_at_least(udhr, 0x300);
        notes.push_back(fmt("UDHR NFC: %.0f code points from U+0300 on (%.0f%% of its code points), "
                            "quick check %.1f ns per such code point",
                            static_cast<double>(looked_up),
                            100.0 * static_cast<double>(looked_up) / static_cast<double>(count_at_least(udhr, 0)),
                            t.first / static_cast<double>(looked_up) * 1e9));
    }

    // Validation against copying the same bytes.
    std::vector<char> copy(std::max(english_one.bytes, udhr_one.bytes));
    for (const Corpus* c : {&english, &english_one, &udhr}) {
        row("UTF-8 validation", *c, "memcpy", compare(
            [&] {
                for (const auto& d : c->docs) g_sink = g_sink + vorn::core::utf8::is_valid(u8(d), d.size());
            },
            [&] {
                for (const auto& d : c->docs) {
                    std::memcpy(copy.data(), d.data(), d.size());
                    g_sink = g_sink + static_cast<unsigned char>(copy[d.size() / 2]);
                }
            }), c == &english ? 0.5 : 0);
    }

    // The tables, as the README shows them.
    std::printf("| Per call | Time | Lane loop, same shingles | One allocation | Floor | Ratio | Target |\n");
    std::printf("|---|---:|---:|---:|---|---:|---|\n");
    for (const FloorRow& r : floor_rows) {
        const char* unit = r.unit.c_str();
        std::printf("| %s | %.3f %s | %.3f %s | %s | %s | %.2fx | %s |\n", r.text.c_str(), r.time, unit, r.lanes, unit,
                    r.alloc < 0 ? "" : fmt("%.3f %s", r.alloc, unit).c_str(), r.floor_is.c_str(), r.ratio,
                    r.max_ratio == 0 ? "" : fmt("<= %.1fx %s", r.max_ratio, r.ratio <= r.max_ratio ? "met" : "NOT met").c_str());
    }
    std::printf("\n| Measurement | Text | MB/s | Baseline | Baseline MB/s | Ratio | Target |\n");
    std::printf("|---|---|---:|---|---:|---:|---|\n");
    for (const Row& r : rows) {
        std::printf("| %s | %s | %.1f | %s | %.1f | %.2fx | %s%s |\n", r.what.c_str(), r.corpus.c_str(), r.mbs,
                    r.baseline.c_str(), r.base_mbs, r.ratio, r.target.c_str(),
                    r.target.empty() ? "" : r.met ? " met" : " NOT met");
    }
    std::printf("\n");
    for (const auto& n : notes) std::printf("- %s\n", n.c_str());
    return 0;
}
