// The case data against two independent implementations of Unicode 17.0.0 on
// this machine, for every scalar value: node's ICU (icu_case_dump.mjs) and
// Rust's standard library (case_rust_dump.rs); and the word spacing classes
// against node's ICU (icu_spacing_dump.mjs). Each prints the code points
// whose data is not the default; everything it leaves out must be default here.
#include "vorn/unicode/case.h"
#include "vorn/unicode/spacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace cd = vorn::unicode;

namespace {

using CodePoints = std::vector<std::uint32_t>;

constexpr std::uint32_t MAX = 0x10FFFF;
bool is_surrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

bool required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// A missing tool skips the test by name, except in CI, where it fails.
#define SKIP_OR_FAIL(why)                                              \
    do {                                                               \
        if (required()) FAIL() << (why) << " (required when CI=true)"; \
        GTEST_SKIP() << (why);                                         \
    } while (0)

struct Output {
    int status = -1;
    std::string text;
};

Output run(const std::string& command) {
    Output o;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return o;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
    o.status = ::pclose(p);
    return o;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::string hex(const CodePoints& cps) {
    std::string s;
    char b[16];
    for (std::size_t i = 0; i < cps.size(); ++i) {
        std::snprintf(b, sizeof b, "%s%X", i == 0 ? "" : ",", cps[i]);
        s += b;
    }
    return s;
}

CodePoints parse_hex_list(const std::string& s) {
    CodePoints cps;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) cps.push_back(static_cast<std::uint32_t>(std::stoul(item, nullptr, 16)));
    return cps;
}

struct Entry {
    CodePoints lower;
    std::string flags;
};

struct Dump {
    std::string unicode;  // the version the tool reports
    std::map<std::uint32_t, Entry> entries;
    std::string error;
};

// "# unicode VERSION", then lines "CP LOWER FLAGS".
Dump parse_dump(const std::string& text) {
    Dump d;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line.rfind("# unicode ", 0) != 0) {
        d.error = "no version line";
        return d;
    }
    d.unicode = line.substr(10);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string cp, lower, flags;
        fields >> cp >> lower >> flags;
        if (cp.empty() || lower.empty()) {
            d.error = "malformed line: " + line;
            return d;
        }
        const auto key = static_cast<std::uint32_t>(std::stoul(cp, nullptr, 16));
        if (key > MAX || is_surrogate(key) || !d.entries.emplace(key, Entry{parse_hex_list(lower), flags}).second) {
            d.error = "bad or repeated code point: " + line;
            return d;
        }
    }
    return d;
}

CodePoints ours(std::uint32_t cp) {
    const cd::Lower l = cd::lowercase(cp);
    return {l.cps, l.cps + l.len};
}

struct Totals {
    std::size_t compared = 0, mapped = 0, cased = 0, ignorable = 0, mismatches = 0;
    std::string first_mismatches;
};

// Compares every scalar value; `flags_of` gives this library's flags in the
// tool's notation. Allocates only for a mismatch, to stay quick under the
// sanitizers.
template <class Flags>
Totals compare(const Dump& d, Flags flags_of) {
    Totals t;
    const Entry unmapped{{}, ""};
    auto next = d.entries.begin();  // walks along with cp
    for (std::uint32_t cp = 0; cp <= MAX; ++cp) {
        if (is_surrogate(cp)) continue;
        ++t.compared;
        const bool listed = next != d.entries.end() && next->first == cp;
        const Entry& want = listed ? (next++)->second : unmapped;
        const cd::Lower got = cd::lowercase(cp);
        const bool lower_equal = listed ? std::equal(got.cps, got.cps + got.len, want.lower.begin(), want.lower.end())
                                        : got.len == 1 && got.cps[0] == cp;
        const std::string got_flags = flags_of(cp);
        if (got.len != 1 || got.cps[0] != cp) ++t.mapped;
        if (cd::is_cased(cp)) ++t.cased;
        if (cd::is_case_ignorable(cp)) ++t.ignorable;
        if (!lower_equal || got_flags != want.flags) {
            if (++t.mismatches <= 20) {
                char b[32];
                std::snprintf(b, sizeof b, "U+%04X", cp);
                const CodePoints theirs = listed ? want.lower : CodePoints{cp};
                t.first_mismatches += std::string("\n  ") + b + ": ours " + hex(ours(cp)) + " [" + got_flags +
                                      "], theirs " + hex(theirs) + " [" + want.flags + "]";
            }
        }
    }
    return t;
}

void report(const char* who, const Totals& t) {
    std::printf("%s: compared %zu scalar values (%zu mapped, %zu Cased, %zu Case_Ignorable), %zu differ\n", who,
                t.compared, t.mapped, t.cased, t.ignorable, t.mismatches);
}

bool have_node() { return !std::string(VORN_NODE).empty(); }
bool have_rust_dump() { return !std::string(VORN_CASE_RUST_DUMP).empty(); }

}  // namespace

TEST(CaseCrossCheck, EveryScalarValueAgreesWithNodeIcu) {
    if (!have_node()) SKIP_OR_FAIL("node was not found at configure time");
    const Output o = run(quote(VORN_NODE) + " " + quote(VORN_CASE_ICU_DUMP));
    ASSERT_EQ(o.status, 0) << "the node dump failed";
    const Dump d = parse_dump(o.text);
    ASSERT_EQ(d.error, "");
    if (d.unicode != "17.0") SKIP_OR_FAIL("node's ICU has Unicode " + d.unicode + ", not 17.0");
    const Totals t = compare(d, [](std::uint32_t cp) {
        return std::string(cd::is_cased(cp) ? "c" : "") + (cd::is_case_ignorable(cp) ? "i" : "");
    });
    report("node ICU", t);
    EXPECT_EQ(t.mismatches, 0u) << t.first_mismatches;
}

// Rust shows Cased only where the Final_Sigma rule looks at it: for code
// points that are not Case_Ignorable (node covers the rest).
TEST(CaseCrossCheck, EveryScalarValueAgreesWithRustStd) {
    if (!have_rust_dump()) SKIP_OR_FAIL("rustc was not found at configure time");
    const Output o = run(quote(VORN_CASE_RUST_DUMP));
    ASSERT_EQ(o.status, 0) << "the Rust dump failed";
    const Dump d = parse_dump(o.text);
    ASSERT_EQ(d.error, "");
    if (d.unicode != "17.0.0") SKIP_OR_FAIL("Rust's standard library has Unicode " + d.unicode + ", not 17.0.0");
    const Totals t = compare(d, [](std::uint32_t cp) {
        return std::string(cd::is_case_ignorable(cp) ? "i" : cd::is_cased(cp) ? "c" : "");
    });
    report("Rust std", t);
    EXPECT_EQ(t.mismatches, 0u) << t.first_mismatches;
}

namespace {

// Final_Sigma over a whole text, on this library's data. Only here to check
// the properties as the rule uses them against Rust's and ICU's rule.
bool sigma_is_final(const CodePoints& text, std::size_t i) {
    std::size_t j = i;
    while (j > 0 && cd::is_case_ignorable(text[j - 1])) --j;
    if (j == 0 || !cd::is_cased(text[j - 1])) return false;
    std::size_t k = i + 1;
    while (k < text.size() && cd::is_case_ignorable(text[k])) ++k;
    return k == text.size() || !cd::is_cased(text[k]);
}

CodePoints lowercase_text(const CodePoints& text) {
    CodePoints out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == 0x3A3) {
            out.push_back(sigma_is_final(text, i) ? 0x3C2 : 0x3C3);
        } else {
            const CodePoints l = ours(text[i]);
            out.insert(out.end(), l.begin(), l.end());
        }
    }
    return out;
}

}  // namespace

TEST(CaseCrossCheck, FinalSigmaAgreesWithRustAndIcu) {
    const CodePoints texts[] = {
        {0x39F, 0x394, 0x39F, 0x3A3},                             // final
        {0x3A3, 0x391},                                           // first: never final
        {0x3A3},                                                  // alone
        {0x39F, 0x394, 0x39F, 0x3A3, 0x2E},                       // full stop skipped
        {0x39F, 0x394, 0x39F, 0x3A3, 0x27, 0x391},                // apostrophe skipped, cased follows
        {0x39F, 0x394, 0x39F, 0x3A3, 0x20, 0x39A, 0x391, 0x399},  // space stops the scan
        {0x295, 0x3A3},                                           // U+0295 not Cased in 17.0.0
        {0x391, 0x345, 0x3A3},                                    // Cased and Case_Ignorable: skipped
        {0x391, 0x3A3, 0x345},                                    // the same after the sigma
        {0x391, 0x301, 0x3A3, 0x301, 0x391},                      // marks skipped both ways
        {0x391, 0xAD, 0x3A3},                                     // soft hyphen skipped
        {0x3A3, 0x3A3},                                           // the second follows a cased one
        {0x41, 0x3A3, 0x16EA0},                                   // a 17.0.0 letter follows
        {0xA7CE, 0x3A3},                                          // a 17.0.0 letter precedes
        {0x130, 0x3A3, 0x130},                                    // expanding neighbours
        {0x391, 0x2E, 0x2E, 0x3A3, 0x2E, 0x2E},                   // runs of ignorables
    };
    std::string args;
    for (const CodePoints& t : texts) args += " " + hex(t);

    bool checked = false;
    for (const auto& [who, command] :
         {std::pair<std::string, std::string>{"Rust", have_rust_dump() ? quote(VORN_CASE_RUST_DUMP) : ""},
          {"node", have_node() ? quote(VORN_NODE) + " " + quote(VORN_CASE_ICU_DUMP) : ""}}) {
        if (command.empty()) continue;
        const Output o = run(command + args);
        ASSERT_EQ(o.status, 0) << who << " failed";
        std::istringstream lines(o.text);
        for (const CodePoints& t : texts) {
            std::string line;
            ASSERT_TRUE(std::getline(lines, line)) << who << " printed too few lines";
            EXPECT_EQ(hex(lowercase_text(t)), line) << who << " lowercases " << hex(t) << " differently";
        }
        checked = true;
    }
    if (!checked) SKIP_OR_FAIL("neither rustc nor node was found at configure time");
}

namespace {

// "# unicode VERSION", then lines "CP CLASS" (hex); or, with --assigned,
// lines "FIRST LAST" (hex).
std::vector<std::pair<std::uint32_t, std::uint32_t>> parse_pairs(std::istream& in) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::string a, b;
    while (in >> a >> b) {
        pairs.emplace_back(static_cast<std::uint32_t>(std::stoul(a, nullptr, 16)),
                           static_cast<std::uint32_t>(std::stoul(b, nullptr, 16)));
    }
    return pairs;
}

}  // namespace

// Every scalar value when node's Unicode is 17.0; with an older one, the
// code points it assigns are compared and the differences counted (new
// characters and changed properties), and the test is skipped.
TEST(SpacingCrossCheck, EveryScalarValueAgreesWithNodeIcu) {
    if (!have_node()) SKIP_OR_FAIL("node was not found at configure time");
    const Output o = run(quote(VORN_NODE) + " " + quote(VORN_SPACING_ICU_DUMP));
    ASSERT_EQ(o.status, 0) << "the node dump failed";
    std::istringstream in(o.text);
    std::string line;
    ASSERT_TRUE(std::getline(in, line) && line.rfind("# unicode ", 0) == 0) << "no version line";
    const std::string unicode = line.substr(10);
    std::vector<std::uint8_t> theirs(MAX + 1, 0);
    for (const auto& [cp, klass] : parse_pairs(in)) {
        ASSERT_TRUE(cp <= MAX && !is_surrogate(cp) && klass <= 0xFF) << std::hex << cp;
        theirs[cp] = static_cast<std::uint8_t>(klass);
    }
    std::vector<bool> compared(MAX + 1, unicode == "17.0");
    if (unicode != "17.0") {
        const Output a = run(quote(VORN_NODE) + " " + quote(VORN_SPACING_ICU_DUMP) + " --assigned");
        ASSERT_EQ(a.status, 0) << "the node dump of assigned code points failed";
        std::istringstream ranges(a.text);
        for (const auto& [first, last] : parse_pairs(ranges)) {
            for (std::uint32_t cp = first; cp <= last && cp <= MAX; ++cp) compared[cp] = true;
        }
    }
    std::size_t count = 0, mismatches = 0;
    std::string first_mismatches;
    for (std::uint32_t cp = 0; cp <= MAX; ++cp) {
        if (is_surrogate(cp) || !compared[cp]) continue;
        ++count;
        const std::uint8_t ours = vorn::unicode::spacing_of(cp);
        if (ours != theirs[cp] && ++mismatches <= 20) {
            char b[64];
            std::snprintf(b, sizeof b, "\n  U+%04X: ours %d, theirs %d", cp, ours, theirs[cp]);
            first_mismatches += b;
        }
    }
    std::printf("node ICU (Unicode %s): compared %zu scalar values, %zu differ\n", unicode.c_str(), count, mismatches);
    if (unicode != "17.0") {
        SKIP_OR_FAIL("node's ICU has Unicode " + unicode + ", not 17.0: " + std::to_string(mismatches) + " of the " +
                     std::to_string(count) + " code points it assigns differ" + first_mismatches);
    }
    EXPECT_EQ(mismatches, 0u) << first_mismatches;
}
