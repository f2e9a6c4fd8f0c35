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
// - one large text against the same bytes as separate documents, and the
//   peak memory of one call on a large text;
// - canonicalize and nfc against ICU, validation against memcpy, on the
//   corpora and on the UDHR subsets of six scripts, NFC and NFD; and the lane
//   loop's kernels against the portable one.
//
// Usage: vorn_bench CORPUS_DIR PORTABLE_LIBRARY LIBRARY [--baseline LIBRARY] [--quick | --check]
// (bench/run.sh fetches the corpora and passes the paths). With --check it
// only compares the two builds' streams, as a test, and times nothing.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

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
    std::vector<std::string> files;  // the documents' file names, where they came from files
};

Corpus load(const fs::path& dir, const std::string& name) {
    Corpus c{name, {}, 0, {}};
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
        c.files.push_back(f.filename().string());
    }
    if (c.docs.empty()) {
        std::fprintf(stderr, "vorn_bench: no .txt files in %s\n", dir.c_str());
        std::exit(1);
    }
    return c;
}

// The documents `copies` times over, as separate documents.
Corpus repeated(const Corpus& c, const std::string& name, std::size_t copies) {
    Corpus r{name, {}, 0, {}};
    for (std::size_t k = 0; k < copies; ++k) {
        for (const auto& d : c.docs) {
            r.docs.push_back(d);
            r.bytes += d.size();
        }
    }
    return r;
}

// One large text: every document, in order.
Corpus joined(const Corpus& c, const std::string& name) {
    Corpus j{name, {std::string()}, c.bytes, {}};
    j.docs[0].reserve(c.bytes);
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
    Corpus s{name, {}, 0, {}};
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

// --- the UDHR subsets by script ------------------------------------------------

struct Script {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
};

const std::vector<Script>& scripts() {
    static const std::vector<Script> s = {
        {"Greek", {{0x370, 0x3FF}, {0x1F00, 0x1FFF}}},
        {"Cyrillic", {{0x400, 0x52F}, {0x1C80, 0x1C8F}, {0x2DE0, 0x2DFF}, {0xA640, 0xA69F}}},
        {"Devanagari", {{0x900, 0x97F}, {0xA8E0, 0xA8FF}}},
        {"CJK",
         {{0x1100, 0x11FF}, {0x3040, 0x30FF}, {0x3130, 0x318F}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7AF}}},
        {"Arabic", {{0x600, 0x6FF}, {0x750, 0x77F}, {0x8A0, 0x8FF}, {0xFB50, 0xFDFF}, {0xFE70, 0xFEFF}}},
    };
    return s;
}

// The script of a document: the one that at least half of its code points
// outside ASCII belong to. Vietnamese, a Latin script, is told by its file.
std::string script_of(const std::string& file, const std::string& doc) {
    if (file == "vie.txt") return "Vietnamese";
    std::vector<std::size_t> counts(scripts().size());
    std::size_t non_ascii = 0;
    for (const auto *p = u8(doc), *end = p + doc.size(); p < end;) {
        std::uint32_t cp = vorn::core::utf8::next(p);
        if (cp < 0x80) continue;
        ++non_ascii;
        for (std::size_t s = 0; s < scripts().size(); ++s) {
            for (const auto& [lo, hi] : scripts()[s].ranges) counts[s] += cp >= lo && cp <= hi;
        }
    }
    for (std::size_t s = 0; s < scripts().size(); ++s) {
        if (non_ascii != 0 && 2 * counts[s] >= non_ascii) return scripts()[s].name;
    }
    return "";
}

// The documents of one script, from the NFC corpus and from the NFD one.
std::pair<Corpus, Corpus> subset(const Corpus& nfc, const Corpus& nfd, const std::string& script) {
    Corpus a{script + " NFC", {}, 0, {}}, b{script + " NFD", {}, 0, {}};
    for (std::size_t i = 0; i < nfc.docs.size(); ++i) {
        if (script_of(nfc.files[i], nfc.docs[i]) != script) continue;
        a.docs.push_back(nfc.docs[i]);
        a.bytes += nfc.docs[i].size();
        a.files.push_back(nfc.files[i]);
        b.docs.push_back(nfd.docs[i]);
        b.bytes += nfd.docs[i].size();
    }
    return {a, b};
}

// --- timing --------------------------------------------------------------------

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

// Throughput against a baseline: the ratio is the baseline's time over the
// subject's, higher is better; or, for a time that must stay near its
// baseline's, the subject's time over the baseline's, lower is better.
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

// Peak resident memory of one call against its input.
struct PeakRow {
    std::string text;
    double input_mib, peak_mib, ratio, max_ratio;
};
std::vector<PeakRow> peak_rows;

std::vector<std::string> notes;

double mbs(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

void add_row(Row r) {
    std::fprintf(stderr, "  %-28s %-24s %9.1f MB/s   %-22s %9.1f MB/s   %6.2fx %s%s\n", r.what.c_str(),
                 r.corpus.c_str(), r.mbs, r.baseline.c_str(), r.base_mbs, r.ratio, r.target.c_str(),
                 r.target.empty() ? ""
                 : r.met          ? " met"
                                  : " NOT met");
    rows.push_back(std::move(r));
}

void row(const std::string& what, const Corpus& c, const std::string& baseline, std::pair<double, double> t,
         double min_ratio = 0) {
    double ratio = t.second / t.first;
    Row r{what, c.name, baseline, mbs(c.bytes, t.first), mbs(c.bytes, t.second), ratio, "", true};
    if (min_ratio > 0) {
        r.target = fmt(">= %.1fx", min_ratio);
        r.met = ratio >= min_ratio;
    }
    add_row(std::move(r));
}

// A time that must stay within `max_ratio` of its baseline's.
void time_row(const std::string& what, const Corpus& c, const std::string& baseline, std::pair<double, double> t,
              double max_ratio) {
    double ratio = t.first / t.second;
    Row r{what, c.name, baseline, mbs(c.bytes, t.first), mbs(c.bytes, t.second), ratio, "", true};
    if (max_ratio > 0) {
        r.target = fmt("time <= %.2fx", max_ratio);
        r.met = ratio <= max_ratio;
    }
    add_row(std::move(r));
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

std::size_t status_bytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, n, field) == 0) return std::stoul(line.substr(n)) * 1024;
    }
    return 0;
}

// The peak resident memory of one call on the text, its input included: in a
// child, from a fresh copy of the text (so that the input is counted as the
// caller holds it) to the end of the call.
double peak_of_one_call(const Library& lib, const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        {
            std::ofstream clear("/proc/self/clear_refs");
            clear << "5";  // the peak resident size from here on
        }
        const std::size_t before = status_bytes("VmRSS:");
        auto* copy = static_cast<std::uint8_t*>(std::malloc(text.size()));
        std::memcpy(copy, text.data(), text.size());
        std::uint8_t* out;
        std::size_t len;
        if (lib.fingerprint(copy, text.size(), &out, &len) != 0) ::_exit(1);
        double peak = static_cast<double>(status_bytes("VmHWM:") - before);
        if (::write(fds[1], &peak, sizeof peak) != static_cast<ssize_t>(sizeof peak)) ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    double peak = 0;
    ssize_t got = ::read(fds[0], &peak, sizeof peak);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof peak) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "vorn_bench: the peak memory measurement failed\n");
        std::exit(1);
    }
    return peak;
}

void peak_row(const Library& lib, const Corpus& one, double max_ratio) {
    constexpr double MIB = 1 << 20;
    const double peak = peak_of_one_call(lib, one.docs[0]);
    PeakRow r{one.name, static_cast<double>(one.bytes) / MIB, peak / MIB, peak / static_cast<double>(one.bytes),
              max_ratio};
    std::fprintf(stderr, "  peak memory of one call      %-24s %9.1f MiB input   %9.1f MiB peak   %6.2fx\n",
                 r.text.c_str(), r.input_mib, r.peak_mib, r.ratio);
    peak_rows.push_back(r);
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
    const std::vector<double> t =
        measure({[&] { fingerprint_all(lib, c); }, [&] { fold_all(fold, hashes); }, [&] { allocate_streams(sizes); }});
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
        for (const auto *p = u8(d), *end = p + d.size(); p < end;) n += vorn::core::utf8::next(p) >= lowest;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR PORTABLE_LIBRARY LIBRARY [--baseline LIBRARY] [--quick | --check]\n",
                     argv[0]);
        return 2;
    }
    const char* baseline_path = nullptr;
    bool check_only = false;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick_factor = 0.3;
        } else if (std::strcmp(argv[i], "--check") == 0) {
            check_only = true;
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
    const Corpus udhr_one = joined(udhr, "UDHR NFC, one text");
    const Corpus nfd_one = joined(nfd, "UDHR NFD, one text");
    const Corpus english_100 = shorts(english, "English 100 B", 100);
    const Corpus english_1k = shorts(english, "English 1 KB", 1000);
    const Corpus udhr_100 = shorts(udhr, "non-ASCII 100 B (UDHR)", 100, true);
    const Corpus empty{"the empty text", std::vector<std::string>(1000), 0, {}};
    // About 100 MB: the corpora sixteen and thirteen times over.
    const Corpus english_large = repeated(english, "English x16", 16);
    const Corpus english_large_one = joined(english_large, "English x16, one text");
    const Corpus nfd_large = repeated(nfd, "UDHR NFD x13", 13);
    const Corpus nfd_large_one = joined(nfd_large, "UDHR NFD x13, one text");
    std::vector<Corpus> subsets;  // NFC and NFD of each script, in turn
    for (const char* script : {"Greek", "Cyrillic", "Devanagari", "CJK", "Arabic", "Vietnamese"}) {
        auto [a, b] = subset(udhr, nfd, script);
        std::string files;
        for (const auto& f : a.files) files += (files.empty() ? "" : " ") + f.substr(0, f.size() - 4);
        notes.push_back(fmt("%s: %zu documents, %zu bytes NFC, %zu bytes NFD (%s)", script, a.docs.size(), a.bytes,
                            b.bytes, files.c_str()));
        if (a.docs.empty()) {
            std::fprintf(stderr, "vorn_bench: no UDHR document in the script %s\n", script);
            return 1;
        }
        subsets.push_back(std::move(a));
        subsets.push_back(std::move(b));
    }

    const Isa best = vorn::core::cpu::best();
    std::fprintf(stderr, "instruction set: %s; ICU %s\n", vorn::core::cpu::name(best), U_ICU_VERSION);
    std::fprintf(stderr, "corpora: English %zu documents, %zu bytes; UDHR %zu documents, %zu bytes (NFD %zu bytes)\n",
                 english.docs.size(), english.bytes, udhr.docs.size(), udhr.bytes, nfd.bytes);
    for (const auto& n : notes) std::fprintf(stderr, "  %s\n", n.c_str());

    // Every stream of the shipped library is the portable build's.
    std::vector<const Corpus*> differential = {&english,  &udhr,    &nfd,         &english_one,
                                               &udhr_one, &nfd_one, &english_100, &udhr_100};
    for (const Corpus& s : subsets) differential.push_back(&s);
    for (const Corpus* c : differential) {
        if (!same_streams(fast, portable, *c)) {
            std::fprintf(stderr, "vorn_bench: the two builds disagree on %s\n", c->name.c_str());
            return 1;
        }
    }
    if (check_only) {
        std::size_t texts = 0, bytes = 0;
        for (const Corpus* c : differential) {
            texts += c->docs.size();
            bytes += c->bytes;
        }
        std::printf("the same streams from both builds: %zu texts, %zu bytes\n", texts, bytes);
        return 0;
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
        row("fingerprint", *c, "portable build",
            compare([&] { fingerprint_all(fast, *c); }, [&] { fingerprint_all(portable, *c); }));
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
        for (const Corpus* c : {&english_one, &udhr_one, &nfd_one}) {
            row("fingerprint", *c, "baseline build",
                compare([&] { fingerprint_all(fast, *c); }, [&] { fingerprint_all(earlier, *c); }));
        }
    }

    // One large text against the same bytes as separate documents, per byte;
    // and the peak memory of one call on a large text.
    const std::pair<const Corpus*, const Corpus*> large[] = {{&english_one, &english},
                                                             {&english_large_one, &english_large},
                                                             {&udhr_one, &udhr},
                                                             {&nfd_one, &nfd},
                                                             {&nfd_large_one, &nfd_large}};
    for (const auto& pair : large) {
        const Corpus* one = pair.first;
        const Corpus* docs = pair.second;
        time_row("fingerprint", *one, "as documents",
                 compare([&] { fingerprint_all(fast, *one); }, [&] { fingerprint_all(fast, *docs); }),
                 one == &nfd_one ? 0 : 1.15);
    }
    peak_row(fast, english_large_one, 2.2);
    peak_row(fast, nfd_large_one, 2.5);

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
            compare([&] { fold_all(vorn::testing::fold_kernel(isa), hashes); },
                    [&] { fold_all(portable_fold, hashes); }));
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
        floor_rows.push_back(
            {"English documents, per shingle", "ns", ns(0), ns(1), -1, ns(1), ns(0) / ns(1), 1.3, "lane loop"});
        notes.push_back(
            fmt("fingerprint of English per shingle: %.1f ns; its parts: validation %.1f, canonicalize "
                "%.1f, hashing the shingles and folding them %.1f (of which the lane loop %.1f)",
                ns(0), ns(2), ns(3), ns(4), ns(1)));
    }

    // canonicalize against ICU's NFC then lowercase; nfc against ICU's NFC;
    // validation against copying the same bytes.
    Icu icu;
    std::vector<const Corpus*> texts = {&english, &udhr, &nfd};
    for (const Corpus& s : subsets) texts.push_back(&s);
    for (const Corpus* c : texts) {
        row("canonicalize", *c, "ICU NFC + lowercase",
            compare(
                [&] {
                    for (const auto& d : c->docs) g_sink = g_sink + vorn::text::canonicalize(u8(d), d.size()).size();
                },
                [&] {
                    for (const auto& d : c->docs) icu.normalise_and_lower(d);
                }),
            2.0);
    }
    row("canonicalize", english_100, "ICU NFC + lowercase",
        compare(
            [&] {
                for (const auto& d : english_100.docs)
                    g_sink = g_sink + vorn::text::canonicalize(u8(d), d.size()).size();
            },
            [&] {
                for (const auto& d : english_100.docs) icu.normalise_and_lower(d);
            }));
    for (const Corpus* c : texts) {
        const bool is_nfc = c->name.find("NFD") == std::string::npos;
        row("nfc", *c, "ICU normalizeUTF8",
            compare(
                [&] {
                    for (const auto& d : c->docs) g_sink = g_sink + vorn::unicode::nfc(u8(d), d.size()).size();
                },
                [&] {
                    for (const auto& d : c->docs) icu.normalise(d);
                }),
            c == &english || !is_nfc ? 0
            : c == &udhr             ? 1.5
                                     : 1.0);
    }
    // The quick check alone: one class and flag lookup per code point from U+0300 on.
    for (const Corpus* c : texts) {
        if (c->name.find("NFD") != std::string::npos || c == &english) continue;
        auto t = compare(
            [&] {
                for (const auto& d : c->docs) g_sink = g_sink + vorn::unicode::quick_check_passes(u8(d), d.size());
            },
            [&] {
                for (const auto& d : c->docs) g_sink = g_sink + icu.is_normalised(d);
            });
        row("nfc quick check", *c, "ICU isNormalizedUTF8", t);
        if (c != &udhr) continue;
        std::size_t looked_up = count_at_least(udhr, 0x300);
        notes.push_back(
            fmt("UDHR NFC: %.0f code points from U+0300 on (%.0f%% of its code points), "
                "quick check %.1f ns per such code point",
                static_cast<double>(looked_up),
                100.0 * static_cast<double>(looked_up) / static_cast<double>(count_at_least(udhr, 0)),
                t.first / static_cast<double>(looked_up) * 1e9));
    }
    // Validation by the kernel the library picks against copying the same
    // bytes and, where that kernel is not the plain AVX-512 one, that one
    // too, in the same rounds.
    std::vector<char> copy(std::max(english_one.bytes, nfd_one.bytes));
    std::vector<const Corpus*> validated = {&english, &english_one};
    validated.insert(validated.end(), texts.begin() + 1, texts.end());
    const bool also_avx512 = best == Isa::avx512_vbmi;
    const std::string validation = std::string("UTF-8 validation (") + vorn::core::cpu::name(best) + ")";
    for (const Corpus* c : validated) {
        auto validate = [&](Isa isa) {
            for (const auto& d : c->docs) g_sink = g_sink + vorn::core::utf8::is_valid(u8(d), d.size(), isa);
        };
        std::vector<std::function<void()>> subjects = {[&] { validate(best); },
                                                       [&] {
                                                           for (const auto& d : c->docs) {
                                                               std::memcpy(copy.data(), d.data(), d.size());
                                                               g_sink = g_sink +
                                                                        static_cast<unsigned char>(copy[d.size() / 2]);
                                                           }
                                                       }};
        if (also_avx512) subjects.push_back([&] { validate(Isa::avx512); });
        const std::vector<double> t = measure(subjects);
        row(validation, *c, "memcpy", {t[0], t[1]}, c == &english ? 0.5 : c == &english_one ? 0 : 0.4);
        if (also_avx512) row("UTF-8 validation (avx512)", *c, "memcpy", {t[2], t[1]});
    }

    // The tables, as the README shows them.
    std::printf("| Per call | Time | Lane loop, same shingles | One allocation | Floor | Ratio | Target |\n");
    std::printf("|---|---:|---:|---:|---|---:|---|\n");
    for (const FloorRow& r : floor_rows) {
        const char* unit = r.unit.c_str();
        std::printf("| %s | %.3f %s | %.3f %s | %s | %s | %.2fx | %s |\n", r.text.c_str(), r.time, unit, r.lanes, unit,
                    r.alloc < 0 ? "" : fmt("%.3f %s", r.alloc, unit).c_str(), r.floor_is.c_str(), r.ratio,
                    r.max_ratio == 0
                        ? ""
                        : fmt("<= %.1fx %s", r.max_ratio, r.ratio <= r.max_ratio ? "met" : "NOT met").c_str());
    }
    std::printf("\n| Measurement | Text | MB/s | Baseline | Baseline MB/s | Ratio | Target |\n");
    std::printf("|---|---|---:|---|---:|---:|---|\n");
    for (const Row& r : rows) {
        std::printf("| %s | %s | %.1f | %s | %.1f | %.2fx | %s%s |\n", r.what.c_str(), r.corpus.c_str(), r.mbs,
                    r.baseline.c_str(), r.base_mbs, r.ratio, r.target.c_str(),
                    r.target.empty() ? ""
                    : r.met          ? " met"
                                     : " NOT met");
    }
    std::printf("\n| Peak memory of one call | Input | Peak, input included | Ratio | Target |\n");
    std::printf("|---|---:|---:|---:|---|\n");
    for (const PeakRow& r : peak_rows) {
        std::printf("| %s | %.1f MiB | %.1f MiB | %.2fx | <= %.1fx %s |\n", r.text.c_str(), r.input_mib, r.peak_mib,
                    r.ratio, r.max_ratio, r.ratio <= r.max_ratio ? "met" : "NOT met");
    }
    std::printf("\n");
    for (const auto& n : notes) std::printf("- %s\n", n.c_str());
    return 0;
}
