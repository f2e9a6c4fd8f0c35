// nfc throughput, MB/s, on text that passes the quick check (ASCII English,
// Latin-1-heavy European text, CJK) and on text that takes the full path
// (NFD Latin, Greek and Hangul as conjoining jamo), at a document size and a
// large size, each against baselines measured in the same run: copying the
// same number of bytes into a fresh buffer, which is what the quick path
// must do at the least, and, for the full path, the same steps taken over
// the four lookups' binary searches of the block (decompose, canonical_order,
// compose_pair, append_utf8), which nfc replaces by its index. The texts are
// generated here; bench/vorn_bench measures real corpora.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vorn/testing/utf8_append.h"
#include "vorn/testing/compose_by_search.h"
#include "vorn/testing/ucd.h"
#include "vorn/unicode/nfc.h"

namespace {

constexpr std::size_t TEXT_BYTES = 4 << 20;

// A document of typical size, whose buffers the C heap recycles from call to
// call, and a large one, where nfc's buffers (four bytes per text byte on
// the full path) are fresh memory every time.
constexpr std::size_t SIZES[] = {64 << 10, TEXT_BYTES};

struct Rng {
    std::mt19937 engine;
    std::uint32_t operator()() { return static_cast<std::uint32_t>(engine()); }
};

using vorn::testing::append_utf8;

// Words drawn at random from a list, separated by spaces, with a full stop
// and a line feed now and then, until the text is about TEXT_BYTES long.
std::string words_text(const std::vector<std::vector<std::uint32_t>>& words, unsigned seed) {
    Rng rng{std::mt19937(seed)};
    std::string s;
    while (s.size() < TEXT_BYTES) {
        for (std::uint32_t c : words[rng() % words.size()]) append_utf8(s, c);
        unsigned r = rng() % 16;
        s += r == 0 ? ".\n" : r == 1 ? ", " : " ";
    }
    return s;
}

std::vector<std::uint32_t> cps_of(const char* ascii) {
    std::vector<std::uint32_t> v;
    for (const char* p = ascii; *p != '\0'; ++p) v.push_back(static_cast<unsigned char>(*p));
    return v;
}

std::string english() {
    std::vector<std::vector<std::uint32_t>> w;
    for (const char* x : {"the",
                          "of",
                          "and",
                          "to",
                          "in",
                          "a",
                          "is",
                          "that",
                          "for",
                          "it",
                          "as",
                          "was",
                          "with",
                          "be",
                          "by",
                          "on",
                          "not",
                          "he",
                          "this",
                          "are",
                          "or",
                          "his",
                          "from",
                          "at",
                          "which",
                          "but",
                          "have",
                          "an",
                          "had",
                          "they",
                          "you",
                          "were",
                          "their",
                          "one",
                          "all",
                          "we",
                          "normalisation",
                          "fingerprint",
                          "Tuesday",
                          "Government",
                          "announced",
                          "1962"}) {
        w.push_back(cps_of(x));
    }
    return words_text(w, 1);
}

// European words, precomposed (NFC) or decomposed (NFD).
std::string latin(bool decomposed) {
    // Each letter with an accent is given as base + combining mark.
    const std::vector<std::vector<std::uint32_t>> nfd = {
        {'c', 'a', 'f', 'e', 0x0301},
        {'u', 0x0308, 'b', 'e', 'r'},
        {'G', 'r', 'u', 0x0308, 0x00DF, 'e'},
        {'e', 0x0301, 't', 'e', 0x0301},
        {'c', 'o', 'r', 'a', 'c', 0x0327, 'a', 'o', 0x0303},
        {'n', 'a', 'i', 0x0308, 'v', 'e'},
        {'s', 'e', 'n', 0x0303, 'o', 'r', 'a'},
        {'z', 'a', 'z', 'o', 0x0301, 'l', 'c', 0x0301},
        {'a', 'n', 'd'},
        {'t', 'h', 'e'},
        {'V', 'i', 'e', 0x0302, 't'},
    };
    std::vector<std::vector<std::uint32_t>> words;
    for (const auto& w : nfd) {
        if (!decomposed) {
            std::string tmp;
            for (std::uint32_t c : w) append_utf8(tmp, c);
            vorn::core::Bytes composed =
                vorn::unicode::nfc(reinterpret_cast<const std::uint8_t*>(tmp.data()), tmp.size());
            // Back to code points: a tiny decoder is enough for these words.
            std::vector<std::uint32_t> cps;
            for (std::size_t i = 0; i < composed.size();) {
                std::uint8_t b = composed[i];
                if (b < 0x80) {
                    cps.push_back(b);
                    i += 1;
                } else {
                    cps.push_back((b & 0x1Fu) << 6 | (composed[i + 1] & 0x3Fu));
                    i += 2;
                }
            }
            words.push_back(cps);
        } else {
            words.push_back(w);
        }
    }
    return words_text(words, 2);
}

std::string greek_nfd() {
    return words_text({{0x03B1, 0x0313, 0x0300, 0x0345},
                       {0x03BB, 0x03BF, 0x0301, 0x03B3, 0x03BF, 0x03C2},
                       {0x03B5, 0x0314, 0x03BD},
                       {0x03C9, 0x0342, 0x0345, 0x03B9},
                       {0x03BA, 0x03B1, 0x03B9, 0x0301}},
                      3);
}

// Hangul as conjoining jamo: every syllable composes by arithmetic.
std::string hangul_jamo() {
    Rng rng{std::mt19937(4)};
    std::vector<std::vector<std::uint32_t>> words;
    for (int k = 0; k < 64; ++k) {
        std::vector<std::uint32_t> w;
        for (unsigned n = 2 + rng() % 3; n > 0; --n) {
            w.push_back(0x1100 + rng() % 19);
            w.push_back(0x1161 + rng() % 21);
            if (rng() % 2) w.push_back(0x11A8 + rng() % 27);
        }
        words.push_back(w);
    }
    return words_text(words, 5);
}

std::string cjk() {
    Rng rng{std::mt19937(6)};
    std::vector<std::vector<std::uint32_t>> words;
    for (int k = 0; k < 64; ++k) words.push_back({0x4E00 + rng() % 0x5000, 0x4E00 + rng() % 0x5000, 0x3002});
    return words_text(words, 7);
}

void run_nfc(benchmark::State& state, const std::string& text, bool want_quick) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    if (vorn::unicode::quick_check_passes(p, text.size()) != want_quick) {
        state.SkipWithError(want_quick ? "text fails the quick check" : "text passes the quick check");
        return;
    }
    for (auto _ : state) {
        vorn::core::Bytes out = vorn::unicode::nfc(p, text.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The full path over the searches: decode, decompose, canonical_order,
// compose by the rules of nfc with compose_pair, append_utf8.
vorn::core::Bytes nfc_by_search(const std::uint8_t* text, std::size_t len) {
    auto dec = vorn::core::Vec<std::uint32_t>::with_capacity(len);
    for (std::size_t i = 0; i < len;) {
        std::uint32_t b = text[i];
        std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
        for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (text[i + k] & 0x3Fu);
        i += n;
        vorn::unicode::decompose(cp, dec);
    }
    vorn::unicode::canonical_order(dec.data(), dec.size());
    std::vector<std::uint32_t> out = vorn::testing::compose_by_search(dec.data(), dec.size());
    vorn::core::Bytes bytes;
    vorn::unicode::append_utf8(bytes, out.data(), out.size());
    return bytes;
}

void run_search(benchmark::State& state, const std::string& text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    vorn::core::Bytes want = vorn::unicode::nfc(p, text.size());
    vorn::core::Bytes got = nfc_by_search(p, text.size());
    if (vorn::core::as_view(got) != vorn::core::as_view(want)) {
        state.SkipWithError("the full path over the searches disagrees with nfc");
        return;
    }
    for (auto _ : state) {
        vorn::core::Bytes out = nfc_by_search(p, text.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void run_copy(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto* out = static_cast<char*>(std::malloc(text.size()));
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes, not a C string
        std::memcpy(out, text.data(), text.size());
        char* seen = out;  // a copy: DoNotOptimize may change what it is given
        benchmark::DoNotOptimize(seen);
        std::free(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The first `size` bytes of `text`, cut after a space so that no word (and
// no combining sequence) is split.
std::string prefix(const std::string& text, std::size_t size) {
    if (size >= text.size()) return text;
    std::size_t cut = text.rfind(' ', size - 1);
    return text.substr(0, cut + 1);
}

std::string size_name(std::size_t size) {
    return size >= (1 << 20) ? std::to_string(size >> 20) + "MiB" : std::to_string(size >> 10) + "KiB";
}

// Collects each benchmark's MB/s and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (!r.error_occurred && it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value / 1e6;
        }
    }
    void print_summary(const std::vector<std::string>& names) const {
        std::printf("\n%-34s %10s %10s %12s %10s\n", "nfc on", "MB/s", "vs copy", "search MB/s", "vs search");
        for (std::size_t size : SIZES) {
            std::string suffix = "/" + size_name(size);
            double base = rate("copy/baseline" + suffix);
            for (const std::string& name : names) {
                double r = rate("nfc/" + name + suffix);
                if (r == 0) continue;
                double search = rate("search/" + name + suffix);
                std::printf("%-34s %10.1f %s %s %s\n", (name + suffix).c_str(), r, ratio(r, base).c_str(),
                            search > 0 ? fmt("%12.1f", search).c_str() : fmt("%12s", "").c_str(),
                            search > 0 ? ratio(r, search).c_str() : "");
            }
            if (base > 0) std::printf("%-34s %10.1f %9.4fx\n", ("(copy baseline)" + suffix).c_str(), base, 1.0);
        }
    }

private:
    double rate(const std::string& name) const {
        auto it = rates_.find(name);
        return it == rates_.end() ? 0 : it->second;
    }
    static std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2))) {
        char buf[64];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buf, sizeof buf, format, args);
        va_end(args);
        return buf;
    }
    // No ratio without its baseline.
    static std::string ratio(double r, double base) { return base > 0 ? fmt("%9.4fx", r / base) : fmt("%10s", "-"); }

    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    struct Case {
        const char* name;
        std::string text;
        bool quick;
    };
    static const Case cases[] = {
        {"quick_ascii_english", english(), true},
        {"quick_latin1_european", latin(false), true},
        {"quick_cjk", cjk(), true},
        {"full_nfd_latin", latin(true), false},
        {"full_nfd_greek", greek_nfd(), false},
        {"full_hangul_jamo", hangul_jamo(), false},
    };
    static std::vector<std::string> texts;  // stable storage for the prefixes
    texts.reserve(std::size(SIZES) * (std::size(cases) + 1));
    std::vector<std::string> names;
    for (const Case& c : cases) names.emplace_back(c.name);
    for (std::size_t size : SIZES) {
        std::string suffix = "/" + size_name(size);
        const std::string& base_text = texts.emplace_back(prefix(cases[0].text, size));
        benchmark::RegisterBenchmark(("copy/baseline" + suffix).c_str(),
                                     [&base_text](benchmark::State& s) { run_copy(s, base_text); });
        for (const Case& c : cases) {
            const std::string& text = texts.emplace_back(prefix(c.text, size));
            bool quick = c.quick;
            benchmark::RegisterBenchmark(("nfc/" + std::string(c.name) + suffix).c_str(),
                                         [&text, quick](benchmark::State& s) { run_nfc(s, text, quick); });
            if (!quick) {
                benchmark::RegisterBenchmark(("search/" + std::string(c.name) + suffix).c_str(),
                                             [&text](benchmark::State& s) { run_search(s, text); });
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary(names);
    benchmark::Shutdown();
    return 0;
}
