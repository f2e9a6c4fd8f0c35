// Throughput on real text, each figure next to a baseline measured in the
// same run: the fingerprint against a portable build of the same library (no
// vector code, one lane at a time), canonicalize and nfc against ICU,
// validation against memcpy, and the lane loop alone as the compute floor of
// the signature.
//
// Usage: vorn_bench CORPUS_DIR PORTABLE_LIBRARY FAST_LIBRARY [--quick]
// (bench/run.sh fetches the corpora and passes the paths).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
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
#include "vorn/digest/sha256.h"
#include "vorn/testing/lanes.h"
#include "vorn/text/reference.h"
#include "vorn/text/text.h"
#include "vorn/unicode/nfc.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// Short texts: the first ~100 bytes of each document, cut back to the end of
// a code point (and of a word where there is one).
Corpus shorts(const Corpus& c, const std::string& name, std::size_t size) {
    Corpus s{name, {}, 0};
    for (const auto& d : c.docs) {
        std::size_t n = std::min(size, d.size());
        while (n < d.size() && n > 0 && (static_cast<unsigned char>(d[n]) & 0xC0) == 0x80) --n;
        std::size_t space = d.rfind(' ', n);
        if (n < d.size() && space != std::string::npos && space > n / 2) n = space;
        s.docs.push_back(d.substr(0, n));
        s.bytes += n;
    }
    return s;
}

const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

volatile std::uint64_t g_sink;  // keeps results observable

double quick_factor = 1.0;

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

// Measures `subject` and `baseline` in alternating rounds, so that both see
// the same machine state; returns {subject seconds, baseline seconds}.
std::pair<double, double> compare(const std::function<void()>& subject, const std::function<void()>& baseline) {
    Timer a, b;
    const int rounds = quick_factor < 1 ? 3 : 11;
    for (int r = 0; r < rounds; ++r) {
        a.round(subject);
        b.round(baseline);
    }
    return {a.best, b.best};
}

struct Row {
    std::string what, corpus, baseline;
    double mbs, base_mbs, ratio;
    std::string target;
    bool met;
};
std::vector<Row> rows;
std::vector<std::string> notes;

// A ratio that is not a throughput against a baseline: lower is better.
struct RatioRow {
    std::string what, corpus;
    double ratio, max_ratio;
    std::string detail;
};
std::vector<RatioRow> ratio_rows;

double mbs(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

void row(const std::string& what, const Corpus& c, const std::string& baseline, std::pair<double, double> t,
         double min_ratio = 0) {
    double ratio = t.second / t.first;
    Row r{what, c.name, baseline, mbs(c.bytes, t.first), mbs(c.bytes, t.second), ratio, "", true};
    if (min_ratio > 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, ">= %.1fx", min_ratio);
        r.target = buf;
        r.met = ratio >= min_ratio;
    }
    rows.push_back(r);
    std::fprintf(stderr, "  %-28s %-16s %9.1f MB/s   %-24s %9.1f MB/s   %6.2fx %s\n", what.c_str(), c.name.c_str(),
                 r.mbs, baseline.c_str(), r.base_mbs, ratio, r.target.c_str());
}

__attribute__((format(printf, 1, 2))) std::string fmt(const char* f, ...) {
    char buf[512];
    va_list args;
    va_start(args, f);
    std::vsnprintf(buf, sizeof buf, f, args);
    va_end(args);
    return buf;
}

// --- the library through its C entry point, fast and portable builds ---------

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
        std::vector<vorn::text::Word> words;
        auto split = vorn::text::split_words(canonical.data(), canonical.size());
        for (vorn::text::Word w; split.next(w);) words.push_back(w);
        std::vector<std::uint64_t> hashes;
        std::size_t width = std::min<std::size_t>(words.size(), vorn::text::SHINGLE_WORDS);
        for (std::size_t i = 0; width != 0 && i + width <= words.size(); ++i) {
            hashes.push_back(vorn::text::shingle_hash(words.data() + i, width));
        }
        all.push_back(std::move(hashes));
    }
    return all;
}

void fold_all(vorn::testing::FoldFn fold, const std::vector<std::vector<std::uint64_t>>& hashes) {
    vorn::text::Minima m;
    for (const auto& h : hashes) {
        vorn::text::reset(m);
        fold(m, h.data(), h.size());
        g_sink = g_sink + m.lane[0];
    }
}

const char* variant_name(vorn::core::cpu::Isa v) { return vorn::core::cpu::name(v); }

std::size_t count_at_least(const Corpus& c, std::uint32_t lowest) {
    std::size_t n = 0;
    for (const auto& d : c.docs) {
        for (std::size_t i = 0; i < d.size();) {
            unsigned char b = static_cast<unsigned char>(d[i]);
            std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            std::uint32_t cp = b < 0x80 ? b : b < 0xE0 ? (b & 0x1Fu) : b < 0xF0 ? (b & 0x0Fu) : (b & 0x07u);
            for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(d[i + k]) & 0x3Fu);
            n += cp >= lowest;
            i += len;
        }
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR PORTABLE_LIBRARY FAST_LIBRARY [--quick]\n", argv[0]);
        return 2;
    }
    if (argc > 4 && std::strcmp(argv[4], "--quick") == 0) quick_factor = 0.3;
    const fs::path dir = argv[1];
    const Library portable = open_library(argv[2]);
    const Library fast = open_library(argv[3]);
    using LaneVariant = vorn::core::cpu::Isa;

    const Corpus english = load(dir / "brown", "English");
    const Corpus udhr = load(dir / "udhr", "UDHR NFC");
    const Corpus nfd = load(dir / "udhr-nfd", "UDHR NFD");
    const Corpus english_one = joined(english, "English, one text");
    const Corpus udhr_one = joined(udhr, "UDHR, one text");
    const Corpus english_100 = shorts(english, "English 100 B", 100);
    const Corpus udhr_100 = shorts(udhr, "UDHR 100 B", 100);

    const LaneVariant best = vorn::core::cpu::best();
    std::fprintf(stderr, "lane variant: %s; ICU %s\n", variant_name(best), U_ICU_VERSION);
    std::fprintf(stderr, "corpora: English %zu documents, %zu bytes; UDHR %zu documents, %zu bytes (NFD %zu bytes)\n",
                 english.docs.size(), english.bytes, udhr.docs.size(), udhr.bytes, nfd.bytes);

    for (const Corpus* c : {&english, &udhr, &nfd, &english_100}) {
        if (!same_streams(fast, portable, *c)) {
            std::fprintf(stderr, "vorn_bench: the two builds disagree on %s\n", c->name.c_str());
            return 1;
        }
    }

    // Fingerprint: the shipped library against its portable build.
    const std::uint64_t english_shingles = fingerprint_all(fast, english);
    for (const Corpus* c : {&english, &english_one, &udhr, &udhr_one, &nfd, &english_100, &udhr_100}) {
        auto t = compare([&] { fingerprint_all(fast, *c); }, [&] { fingerprint_all(portable, *c); });
        row("fingerprint", *c, "portable build", t, c == &english ? 3.0 : 0);
        if (c == &english_100 || c == &udhr_100) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "fingerprint of %s (%.0f bytes on average): %.2f us per call (portable build %.2f us)",
                          c->name.c_str(), static_cast<double>(c->bytes) / static_cast<double>(c->docs.size()),
                          t.first / static_cast<double>(c->docs.size()) * 1e6,
                          t.second / static_cast<double>(c->docs.size()) * 1e6);
            notes.push_back(buf);
        }
    }

    // The lane loop alone, over the English shingle hashes.
    const auto hashes = shingle_hashes(english);
    std::uint64_t hash_count = 0;
    for (const auto& h : hashes) hash_count += h.size();
    auto lane_t = compare([&] { fold_all(vorn::testing::fold_kernel(best), hashes); },
                          [&] { fold_all(vorn::testing::fold_kernel(LaneVariant::portable), hashes); });
    row(std::string("lane loop (") + variant_name(best) + ")", english, "portable lanes", lane_t);
    if (vorn::core::cpu::supports(LaneVariant::avx2)) {
        auto avx2_t = compare([&] { fold_all(vorn::testing::fold_kernel(LaneVariant::avx2), hashes); },
                              [&] { fold_all(vorn::testing::fold_kernel(LaneVariant::portable), hashes); });
        row("lane loop (avx2)", english, "portable lanes", avx2_t);
    }
    const double lane_ns = lane_t.first / static_cast<double>(hash_count) * 1e9;
    const double portable_lane_ns = lane_t.second / static_cast<double>(hash_count) * 1e9;
    notes.push_back(fmt("lane loop alone: %.1f ns per shingle (portable %.1f ns)", lane_ns, portable_lane_ns));
    // Time per shingle of the whole fingerprint against the lane loop alone,
    // in alternating rounds like every other pair.
    {
        if (hash_count != english_shingles) {
            std::fprintf(stderr, "vorn_bench: shingle counts disagree (%llu, %llu)\n",
                         static_cast<unsigned long long>(hash_count), static_cast<unsigned long long>(english_shingles));
            return 1;
        }
        auto t = compare([&] { fold_all(vorn::testing::fold_kernel(best), hashes); }, [&] { fingerprint_all(fast, english); });
        const double per_shingle = t.second / static_cast<double>(english_shingles) * 1e9;
        const double floor = t.first / static_cast<double>(english_shingles) * 1e9;
        ratio_rows.push_back({"fingerprint time per shingle / lane loop alone", "English", t.second / t.first, 1.5,
                              fmt("%.1f ns / %.1f ns", per_shingle, floor)});
    }

    // Hashing the shingles: the one-pass iterator alone (any text), and the
    // eight-stretch hashing of long ASCII text together with its lane loop
    // (what signature() runs on English), each against the lane loop alone.
    {
        std::vector<vorn::core::Bytes> canonical;
        for (const auto& d : english.docs) canonical.push_back(vorn::text::canonicalize(u8(d), d.size()));
        auto t = compare(
            [&] {
                for (const auto& c : canonical) {
                    std::uint64_t x = 0;
                    for (std::uint64_t h : vorn::testing::one_pass_hashes(c.data(), c.size())) x += h;
                    g_sink = g_sink + x;
                }
            },
            [&] { fold_all(vorn::testing::fold_kernel(best), hashes); });
        notes.push_back(fmt("one-pass shingle hashing alone: %.1f ns per shingle = %.2fx the lane loop (%.1f ns) in the same rounds",
                            t.first / static_cast<double>(hash_count) * 1e9, t.first / t.second,
                            t.second / static_cast<double>(hash_count) * 1e9));
        if (best == LaneVariant::avx512) {
            auto s8 = compare(
                [&] {
                    vorn::text::Minima m;
                    for (const auto& c : canonical) {
                        vorn::text::reset(m);
                        if (!vorn::testing::fold_stretches_avx512(m, c.data(), c.size())) {
                            for (std::uint64_t h : vorn::testing::one_pass_hashes(c.data(), c.size())) {
                                vorn::testing::fold_kernel(LaneVariant::avx512)(m, &h, 1);
                            }
                        }
                        g_sink = g_sink + m.lane[0];
                    }
                },
                [&] { fold_all(vorn::testing::fold_kernel(best), hashes); });
            notes.push_back(fmt("hashing in eight stretches plus the lane loop: %.1f ns per shingle = %.2fx the lane loop alone (%.1f ns)",
                                s8.first / static_cast<double>(hash_count) * 1e9, s8.first / s8.second,
                                s8.second / static_cast<double>(hash_count) * 1e9));
        }
        auto words = compare(
            [&] {
                for (const auto& c : canonical) {
                    auto split = vorn::text::split_words(c.data(), c.size());
                    std::uint64_t n = 0;
                    for (vorn::text::Word w; split.next(w);) ++n;
                    g_sink = g_sink + n;
                }
            },
            [&] { fold_all(vorn::testing::fold_kernel(best), hashes); });
        notes.push_back(fmt("counting the words (reference::pipeline's second pass): %.1f ns per shingle = %.2fx the lane loop",
                            words.first / static_cast<double>(hash_count) * 1e9, words.first / words.second));
    }

    // Where a fingerprint's time per shingle goes on English, each part
    // measured in the same alternating rounds.
    {
        std::vector<vorn::core::Bytes> canonical;
        for (const auto& d : english.docs) canonical.push_back(vorn::text::canonicalize(u8(d), d.size()));
        std::uint8_t lane_bytes[1024] = {};
        const std::vector<std::function<void()>> parts = {
            [&] { fingerprint_all(fast, english); },
            [&] {
                for (const auto& d : english.docs) g_sink = g_sink + vorn::core::utf8::is_valid(u8(d), d.size());
            },
            [&] {
                for (const auto& d : english.docs) g_sink = g_sink + vorn::text::reference::pipeline(u8(d), d.size()).word_count;
            },
            [&] {
                for (const auto& c : canonical) g_sink = g_sink + vorn::text::reference::measure_signature(c.data(), c.size()).fnv1a;
            },
            [&] {
                for (const auto& c : canonical) g_sink = g_sink + vorn::text::signature(c.data(), c.size())[0];
            },
            [&] {
                for (std::size_t i = 0; i < english.docs.size(); ++i) {
                    lane_bytes[0] = static_cast<std::uint8_t>(i);
                    g_sink = g_sink + vorn::digest::sha256::sha256(lane_bytes, sizeof lane_bytes).digest[0];
                }
            },
            [&] { fold_all(vorn::testing::fold_kernel(best), hashes); },
        };
        std::vector<Timer> timers(parts.size());
        for (int r = 0; r < (quick_factor < 1 ? 3 : 11); ++r) {
            for (std::size_t i = 0; i < parts.size(); ++i) timers[i].round(parts[i]);
        }
        auto ns = [&](std::size_t i) { return timers[i].best / static_cast<double>(hash_count) * 1e9; };
        notes.push_back(fmt("fingerprint of English per shingle: %.1f ns; its parts: validation %.1f, reference::pipeline "
                            "%.1f (canonicalize, word count), measure_signature %.1f (signature %.1f, of which the lane "
                            "loop %.1f; SHA-256 of the signature bytes %.1f); the stream is packed in the rest",
                            ns(0), ns(1), ns(2), ns(3), ns(4), ns(6), ns(5)));
    }

    // The fixed cost of a call, on the short English texts: where a
    // fingerprint's time goes besides its own work on the text.
    {
        const double calls = static_cast<double>(english_100.docs.size());
        std::uint8_t lanes_bytes[1024] = {};
        const std::vector<std::function<void()>> parts = {
            [&] {
                for (const auto& d : english_100.docs) g_sink = g_sink + vorn::text::reference::canonical_stream(u8(d), d.size()).size();
            },
            [&] {
                for (const auto& d : english_100.docs) g_sink = g_sink + vorn::text::reference::measure_signature(u8(d), d.size()).fnv1a;
            },
            [&] {
                for (const auto& d : english_100.docs) g_sink = g_sink + vorn::text::signature(u8(d), d.size())[0];
            },
            [&] {
                for (const auto& d : english_100.docs) g_sink = g_sink + vorn::text::canonicalize(u8(d), d.size()).size();
            },
            [&] {
                for (std::size_t i = 0; i < english_100.docs.size(); ++i) {
                    lanes_bytes[0] = static_cast<std::uint8_t>(i);
                    g_sink = g_sink + vorn::digest::sha256::sha256(lanes_bytes, sizeof lanes_bytes).digest[0];
                }
            },
        };
        // In alternating rounds, like every comparison here.
        std::vector<Timer> timers(parts.size());
        for (int r = 0; r < (quick_factor < 1 ? 3 : 11); ++r) {
            for (std::size_t i = 0; i < parts.size(); ++i) timers[i].round(parts[i]);
        }
        auto us = [&](std::size_t i) { return timers[i].best / calls * 1e6; };
        const double stream = us(0), measure = us(1), sig = us(2), canon = us(3), sha = us(4);
        notes.push_back(fmt("a 100-byte English text: canonical stream %.2f us = measure_signature %.2f us (signature "
                            "%.2f us, of it canonicalize %.2f us; SHA-256 of the 1024 signature bytes %.2f us) + "
                            "pipeline and packing",
                            stream, measure, sig, canon, sha));
    }

    // canonicalize against ICU's NFC then lowercase; nfc against ICU's NFC.
    Icu icu;
    for (const Corpus* c : {&english, &udhr, &nfd, &english_100}) {
        double target = c == &english ? 2.0 : c == &english_100 ? 0 : 1.0;
        auto t = compare(
            [&] {
                for (const auto& d : c->docs) g_sink = g_sink + vorn::text::canonicalize(u8(d), d.size()).size();
            },
            [&] {
                for (const auto& d : c->docs) icu.normalise_and_lower(d);
            });
        row("canonicalize", *c, "ICU NFC + lowercase", t, target);
    }
    for (const Corpus* c : {&english, &udhr, &nfd}) {
        auto t = compare(
            [&] {
                for (const auto& d : c->docs) g_sink = g_sink + vorn::unicode::nfc(u8(d), d.size()).size();
            },
            [&] {
                for (const auto& d : c->docs) icu.normalise(d);
            });
        row("nfc", *c, "ICU normalizeUTF8", t);
    }
    // How much of canonicalize is normalisation, on the non-Latin texts.
    for (const Corpus* c : {&udhr, &nfd}) {
        auto t = compare(
            [&] {
                for (const auto& d : c->docs) g_sink = g_sink + vorn::text::canonicalize(u8(d), d.size()).size();
            },
            [&] {
                for (const auto& d : c->docs) g_sink = g_sink + vorn::unicode::nfc(u8(d), d.size()).size();
            });
        notes.push_back(fmt("%s: nfc alone takes %.0f%% of canonicalize's time", c->name.c_str(), 100.0 * t.second / t.first));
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
        notes.push_back(fmt("UDHR NFC: %.0f code points from U+0300 on (%.0f%% of its bytes' code points), "
                            "quick check %.1f ns per such code point",
                            static_cast<double>(looked_up),
                            100.0 * static_cast<double>(looked_up) / static_cast<double>(count_at_least(udhr, 0)),
                            t.first / static_cast<double>(looked_up) * 1e9));
    }

    // Validation against copying the same bytes.
    std::vector<char> copy(std::max(english_one.bytes, udhr_one.bytes));
    for (const Corpus* c : {&english, &english_one, &udhr}) {
        auto t = compare(
            [&] {
                for (const auto& d : c->docs) g_sink = g_sink + vorn::core::utf8::is_valid(u8(d), d.size());
            },
            [&] {
                for (const auto& d : c->docs) {
                    std::memcpy(copy.data(), d.data(), d.size());
                    g_sink = g_sink + static_cast<unsigned char>(copy[d.size() / 2]);
                }
            });
        row("UTF-8 validation", *c, "memcpy", t, c == &english ? 0.5 : 0);
    }

    // The table, as the README shows it.
    std::printf("| Measurement | Text | MB/s | Baseline | Baseline MB/s | Ratio | Target |\n");
    std::printf("|---|---|---:|---|---:|---:|---|\n");
    for (const Row& r : rows) {
        std::printf("| %s | %s | %.1f | %s | %.1f | %.2fx | %s%s |\n", r.what.c_str(), r.corpus.c_str(), r.mbs,
                    r.baseline.c_str(), r.base_mbs, r.ratio, r.target.c_str(),
                    r.target.empty() ? "" : r.met ? " met" : " NOT met");
    }
    for (const RatioRow& r : ratio_rows) {
        std::printf("| %s | %s | | %s | | %.2fx | <= %.1fx %s |\n", r.what.c_str(), r.corpus.c_str(), r.detail.c_str(),
                    r.ratio, r.max_ratio, r.ratio <= r.max_ratio ? "met" : "NOT met");
    }
    std::printf("\n");
    for (const auto& n : notes) std::printf("- %s\n", n.c_str());
    return 0;
}
