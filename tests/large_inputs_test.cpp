// Large and hostile inputs through vorn_text_fingerprint. Slow and memory
// hungry (the 1 GiB text peaks at several GiB), so ctest runs these only
// with the label slow: `ctest --preset slow`.
//
// Each case runs in a forked child, which builds the text, resets its peak
// resident size, fingerprints, checks the stream and reports the time and
// the peak. The peak includes the input, which is printed beside it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "vorn_text.h"

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

struct Expect {
    std::uint32_t words, shingles;
    std::size_t canonical_len;  // SIZE_MAX: not checked
};

struct Report {
    double seconds;
    std::size_t input_bytes, peak_bytes;
    int failed_check;  // 0, or the line of the check that failed
};

std::size_t peak_resident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

#define CHECK_OR_REPORT(cond)                   \
    do {                                        \
        if (!(cond)) r.failed_check = __LINE__; \
    } while (0)

// Builds the text in a child, fingerprints it there and reports back.
// `e` is read after `make`, which may fill it in.
Report run(const std::function<std::string()>& make, const Expect& e) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Report r{};
        std::string text = make();
        r.input_bytes = text.size();
        {
            std::ofstream clear("/proc/self/clear_refs");
            clear << "5";  // reset the peak resident size to the current one
        }
        std::uint8_t* buf = nullptr;
        std::size_t len = 0;
        auto start = std::chrono::steady_clock::now();
        std::int32_t status =
            vorn_text_fingerprint(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &buf, &len);
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.peak_bytes = peak_resident();
        CHECK_OR_REPORT(status == VORN_TEXT_OK);
        if (status == VORN_TEXT_OK) {
            CHECK_OR_REPORT(len >= 1033 && buf[len - 1025] == '\n');
            CHECK_OR_REPORT(be32(buf) == e.words);
            CHECK_OR_REPORT(be32(buf + 4) == e.shingles);
            CHECK_OR_REPORT(e.canonical_len == SIZE_MAX || len - 1032 == e.canonical_len);
        }
        vorn_text_free(buf, len);
        if (::write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    Report r{};
    ssize_t got = ::read(fds[0], &r, sizeof r);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with status " << status;
    EXPECT_EQ(got, static_cast<ssize_t>(sizeof r));
    EXPECT_EQ(r.failed_check, 0) << "check on line " << r.failed_check << " failed";
    return r;
}

void print(const char* name, const Report& r) {
    std::printf("%-44s input %8.1f MiB  time %8.3f s  peak %8.1f MiB\n", name, static_cast<double>(r.input_bytes) / MiB,
                r.seconds, static_cast<double>(r.peak_bytes) / MiB);
    std::fflush(stdout);
}

// Pseudo-random words of 1 to 10 letters, some capitalised, some Greek or
// accented (already NFC), separated by blanks and line feeds.
std::string prose(std::size_t bytes, std::uint64_t& words) {
    static const char* const extra[] = {"Ωμέγα", "café", "Σίσυφος", "naïve", "Straße"};
    std::string s;
    s.reserve(bytes + 32);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    words = 0;
    while (s.size() < bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        if (x % 50 == 0) {
            s += extra[(x >> 8) % 5];
        } else {
            std::size_t n = 1 + (x >> 8) % 10;
            for (std::size_t k = 0; k < n; ++k) s += static_cast<char>('a' + (x >> (12 + 3 * k)) % 26);
            if ((x >> 4) % 7 == 0) s[s.size() - n] = static_cast<char>(s[s.size() - n] - 32);
        }
        ++words;
        s += (x >> 40) % 12 == 0 ? '\n' : ' ';
    }
    return s;
}

TEST(LargeInputs, OneGibibyteText) {
    // The word count is known only once the child has made the text.
    Expect e{0, 0, SIZE_MAX};
    auto r = run(
        [&] {
            std::uint64_t words = 0;
            std::string s = prose(1024 * MiB, words);
            e.words = static_cast<std::uint32_t>(words);
            e.shingles = static_cast<std::uint32_t>(words - 2);
            return s;
        },
        e);
    print("1 GiB of prose", r);
}

TEST(LargeInputs, OneHundredMegabyteWord) {
    const std::size_t n = 100'000'000;
    auto r = run(
        [&] {
            std::string s(n, 'x');
            for (std::size_t i = 0; i < n; i += 7) s[i] = 'Q';
            return s;
        },
        {1, 1, n + 1});
    print("one word of 100 MB", r);
}

TEST(LargeInputs, TenMillionTinyWords) {
    const std::size_t n = 10'000'000;
    auto r = run(
        [&] {
            std::string s;
            s.reserve(2 * n);
            for (std::size_t i = 0; i < n; ++i) {
                s += static_cast<char>('a' + i % 26);
                s += ' ';
            }
            return s;
        },
        {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n - 2), 2 * n});
    print("10 million one-letter words", r);
}

// m marks of class 230 then m of class 220 behind one base letter: ordering
// moves every 220 past every 230, which must cost time linear in m (a
// counting sort of the run), not m^2 moves; the time per mark should stay flat.
TEST(LargeInputs, CombiningMarkRunIsLinear) {
    for (std::size_t m : {250000u, 500000u, 1000000u, 2000000u}) {
        auto r = run(
            [&] {
                std::string s = "a";
                for (std::size_t i = 0; i < m; ++i) s += "\xCC\x81";  // U+0301, class 230
                for (std::size_t i = 0; i < m; ++i) s += "\xCC\x96";  // U+0316, class 220
                return s;
            },
            {1, 1, SIZE_MAX});
        char name[64];
        std::snprintf(name, sizeof name, "a + %zu x U+0301 + %zu x U+0316", m, m);
        print(name, r);
        std::printf("%-44s %.2f ns per mark\n", "", r.seconds * 1e9 / static_cast<double>(2 * m));
    }
}

// Decompositions that expand, on the full NFC path (a final U+0301 fails the
// quick check, and the whole text is decomposed): U+1F82 recurses three
// levels (three bytes become four code points), U+01D5 turns two bytes into
// three code points, more than the decomposed buffer's starting capacity of
// one slot per byte; U+0344 behind one base gives a run of two million
// blocked marks.
TEST(LargeInputs, DeeplyStackedDecompositions) {
    const std::size_t n = 10'000'000;
    const struct {
        const char* name;
        const char* prefix;
        const char* unit;
    } cases[] = {
        {"10 million x U+1F82", "", "\xE1\xBE\x82"},
        {"10 million x U+01D5", "", "\xC7\x95"},
        {"a + 1 million x U+0344", "a", "\xCD\x84"},
    };
    for (const auto& c : cases) {
        std::size_t count = c.prefix[0] ? n / 10 : n;
        auto r = run(
            [&] {
                std::string s = c.prefix;
                s.reserve(count * 3 + 1);
                for (std::size_t i = 0; i < count; ++i) s += c.unit;
                return s + "\xCC\x81";
            },
            {1, 1, SIZE_MAX});
        print(c.name, r);
    }
}

}  // namespace
