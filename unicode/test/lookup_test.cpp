// The embedded block and the four lookups over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "vorn/testing/child.h"
#include "vorn/testing/ucd.h"
#include "vorn/unicode/nfc.h"
#include "vorn/unicode/ucd1.h"

namespace {

namespace vu = vorn::unicode;

std::uint32_t u32_at(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The block read by a plain linear walk, independent of the lookups.
struct Tables {
    struct Class {
        std::uint8_t klass, flag;
    };
    std::map<std::uint32_t, Class> classes;
    std::map<std::uint32_t, vu::Decomposition> decomps;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> pairs;
    std::vector<std::uint32_t> class_keys, decomp_keys;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pair_keys;
};

const Tables& tables() {
    static const Tables t = [] {
        Tables r;
        const std::uint8_t* b = vu::ucd1::block();
        const std::uint8_t* p = b + 24;
        for (std::uint32_t i = 0; i < u32_at(b + 12); ++i, p += 6) {
            r.classes[u32_at(p)] = {p[4], p[5]};
            r.class_keys.push_back(u32_at(p));
        }
        for (std::uint32_t i = 0; i < u32_at(b + 16); ++i, p += 17) {
            r.decomps[u32_at(p)] = {p[4], {u32_at(p + 5), u32_at(p + 9), u32_at(p + 13)}};
            r.decomp_keys.push_back(u32_at(p));
        }
        for (std::uint32_t i = 0; i < u32_at(b + 20); ++i, p += 12) {
            r.pairs[{u32_at(p), u32_at(p + 4)}] = u32_at(p + 8);
            r.pair_keys.emplace_back(u32_at(p), u32_at(p + 4));
        }
        EXPECT_EQ(p, b + vu::ucd1::BLOCK_SIZE);
        return r;
    }();
    return t;
}

TEST(UcdBlock, HeaderLayoutAndFirstRecords) {
    ASSERT_EQ(vu::ucd1::BLOCK_SIZE, 59013u);
    const std::uint8_t* b = vu::ucd1::block();
    const std::uint8_t header[24] = {0x55, 0x43, 0x44, 0x31, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00,
                                     0x3E, 0x08, 0x00, 0x00, 0x0D, 0x08, 0x00, 0x00, 0xAD, 0x03, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(b, header, 24), 0);
    const std::uint8_t first_class[6] = {0x00, 0x03, 0x00, 0x00, 0xE6, 0x02};
    EXPECT_EQ(std::memcmp(b + 24, first_class, 6), 0);
    const std::uint8_t first_decomp[17] = {0xC0, 0x00, 0x00, 0x00, 0x02, 0x41, 0x00, 0x00, 0x00,
                                           0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(b + 12684, first_decomp, 17), 0);
    const std::uint8_t first_pair[12] = {0x3C, 0x00, 0x00, 0x00, 0x38, 0x03, 0x00, 0x00, 0x6E, 0x22, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(b + 47721, first_pair, 12), 0);
}

TEST(UcdBlock, EmbeddedBlockIsTheCommittedFile) {
    std::ifstream f(VORN_SOURCE_DIR "/unicode/data/ucd1.bin", std::ios::binary);
    ASSERT_TRUE(f) << "cannot open unicode/data/ucd1.bin";
    std::vector<char> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), vu::ucd1::BLOCK_SIZE);
    EXPECT_EQ(std::memcmp(file.data(), vu::ucd1::block(), file.size()), 0);
}

TEST(UcdBlock, RecordCountsSortingAndSummary) {
    const Tables& t = tables();
    ASSERT_EQ(t.class_keys.size(), 2110u);
    ASSERT_EQ(t.decomp_keys.size(), 2061u);
    ASSERT_EQ(t.pair_keys.size(), 941u);
    // Strictly ascending keys: the maps dropped no duplicate.
    EXPECT_EQ(t.classes.size(), 2110u);
    EXPECT_TRUE(std::is_sorted(t.class_keys.begin(), t.class_keys.end()));
    EXPECT_EQ(t.decomps.size(), 2061u);
    EXPECT_TRUE(std::is_sorted(t.decomp_keys.begin(), t.decomp_keys.end()));
    EXPECT_EQ(t.pairs.size(), 941u);
    EXPECT_TRUE(std::is_sorted(t.pair_keys.begin(), t.pair_keys.end()));

    int no = 0, maybe = 0, yes = 0, yes_class0 = 0, class0 = 0, hangul_maybe = 0, max_class = 0;
    for (auto [cp, r] : t.classes) {
        no += r.flag == 1;
        maybe += r.flag == 2;
        yes += r.flag == 0;
        yes_class0 += r.flag == 0 && r.klass == 0;
        class0 += r.klass == 0;
        hangul_maybe += r.flag == 2 && ((cp >= 0x1161 && cp <= 0x1175) || (cp >= 0x11A8 && cp <= 0x11C2));
        max_class = std::max(max_class, int{r.klass});
        ASSERT_LE(r.flag, 2);
    }
    EXPECT_EQ(no, 1120);
    EXPECT_EQ(maybe, 111);
    EXPECT_EQ(yes, 879);
    EXPECT_EQ(yes_class0, 0);
    EXPECT_EQ(hangul_maybe, 48);
    EXPECT_EQ(class0, 1188);
    EXPECT_EQ(max_class, 240);

    int len1 = 0, len2 = 0, nested = 0;
    for (auto& [cp, d] : t.decomps) {
        len1 += d.len == 1;
        len2 += d.len == 2;
        for (int k = d.len; k < 3; ++k) EXPECT_EQ(d.slots[k], 0u) << std::hex << cp;
        bool has_nested = false;
        for (int k = 0; k < d.len; ++k) has_nested |= t.decomps.count(d.slots[k]) != 0;
        nested += has_nested;
    }
    EXPECT_EQ(len1, 1035);
    EXPECT_EQ(len2, 1026);
    EXPECT_EQ(nested, 281);

    // Every pair is a length-2 mapping read the other way round, and its
    // second code point has flag Maybe (nfc searches pairs only for those).
    for (auto& [key, composite] : t.pairs) {
        auto second = t.classes.find(key.second);
        ASSERT_NE(second, t.classes.end()) << std::hex << key.second;
        EXPECT_EQ(second->second.flag, 2) << std::hex << key.second;
        auto it = t.decomps.find(composite);
        ASSERT_NE(it, t.decomps.end());
        EXPECT_EQ(it->second.len, 2);
        EXPECT_EQ(it->second.slots[0], key.first);
        EXPECT_EQ(it->second.slots[1], key.second);
    }

    EXPECT_EQ(t.class_keys.back(), 0x2FA1Du);
    EXPECT_EQ(t.decomp_keys.back(), 0x2FA1Du);
    EXPECT_EQ(t.pair_keys.back(), std::make_pair(0x11935u, 0x11930u));
}

// The binary searches (and the shortcuts below the first keys) against the
// linear reading, for every value up to U+10FFFF and beyond.
TEST(Lookups, AgreeWithTheTablesForEveryCodePoint) {
    const Tables& t = tables();
    auto check = [&](std::uint32_t cp) {
        auto c = t.classes.find(cp);
        std::uint8_t want_class = c == t.classes.end() ? 0 : c->second.klass;
        std::uint8_t want_flag = c == t.classes.end() ? 0 : c->second.flag;
        ASSERT_EQ(vu::ccc(cp), want_class) << std::hex << cp;
        ASSERT_EQ(vu::quick_check(cp), want_flag) << std::hex << cp;
        auto d = t.decomps.find(cp);
        auto got = vu::decomposition(cp);
        ASSERT_EQ(got.has_value(), d != t.decomps.end()) << std::hex << cp;
        if (got) {
            ASSERT_EQ(got->len, d->second.len);
            for (int k = 0; k < 3; ++k) ASSERT_EQ(got->slots[k], d->second.slots[k]);
        }
    };
    for (std::uint32_t cp = 0; cp <= 0x110010; ++cp) check(cp);
    for (std::uint32_t cp : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) check(cp);

    for (auto& [key, composite] : t.pairs) {
        ASSERT_EQ(vu::compose_pair(key.first, key.second), std::optional<std::uint32_t>(composite));
        // Neighbouring keys that are not pairs.
        for (auto probe : {std::make_pair(key.first, key.second + 1), std::make_pair(key.first, key.second - 1),
                           std::make_pair(key.first + 1, key.second), std::make_pair(key.second, key.first)}) {
            auto it = t.pairs.find(probe);
            auto want = it == t.pairs.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
            ASSERT_EQ(vu::compose_pair(probe.first, probe.second), want);
        }
    }
}

TEST(Lookups, NamedCases) {
    struct Case {
        std::uint32_t cp;
        std::uint8_t klass, flag;
        std::vector<std::uint32_t> decomposition;  // empty: none
    };
    const Case cases[] = {
        {0x0041, 0, 0, {}},
        {0x0300, 230, 2, {}},        // first class record
        {0x0345, 240, 2, {}},        // largest class
        {0x0305, 230, 0, {}},        // a mark that composes with nothing
        {0x0340, 230, 1, {0x0300}},  // non-starter singleton
        {0x0344, 230, 1, {0x0308, 0x0301}},
        {0x0958, 0, 1, {0x0915, 0x093C}},  // composition exclusion
        {0x0B3E, 0, 2, {}},                // a starter that is the second of a pair
        {0x1161, 0, 2, {}},
        {0x11A8, 0, 2, {}},
        {0x1100, 0, 0, {}},
        {0x11A7, 0, 0, {}},
        {0x212B, 0, 1, {0x00C5}},
        {0x00C5, 0, 0, {0x0041, 0x030A}},
        {0x1F82, 0, 0, {0x1F02, 0x0345}},
        {0x00C0, 0, 0, {0x0041, 0x0300}},  // first decomposition record
        {0x00BF, 0, 0, {}},
        {0xAC00, 0, 0, {}},  // Hangul: by arithmetic only
        {0xD7A3, 0, 0, {}},
        {0x2FA1D, 0, 1, {0x2A600}},  // last record of both tables
        {0x2FA1E, 0, 0, {}},
        {0x0897, 0, 0, {}},  // assigned after 15.1.0
        {0xD800, 0, 0, {}},
        {0xDFFF, 0, 0, {}},
        {0x110000, 0, 0, {}},
        {0xFFFFFFFF, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << c.cp);
        EXPECT_EQ(vu::ccc(c.cp), c.klass);
        EXPECT_EQ(vu::quick_check(c.cp), c.flag);
        auto d = vu::decomposition(c.cp);
        ASSERT_EQ(d.has_value(), !c.decomposition.empty());
        if (d) {
            std::vector<std::uint32_t> got(d->slots, d->slots + d->len);
            EXPECT_EQ(got, c.decomposition);
        }
    }

    using P = std::optional<std::uint32_t>;
    EXPECT_EQ(vu::compose_pair(0x0041, 0x030A), P(0x00C5));
    EXPECT_EQ(vu::compose_pair(0x00C5, 0x0301), P(0x01FA));
    EXPECT_EQ(vu::compose_pair(0x003C, 0x0338), P(0x226E));     // first record
    EXPECT_EQ(vu::compose_pair(0x11935, 0x11930), P(0x11938));  // last record
    EXPECT_EQ(vu::compose_pair(0x0B47, 0x0B3E), P(0x0B4B));
    EXPECT_EQ(vu::compose_pair(0x0301, 0x0041), std::nullopt);
    EXPECT_EQ(vu::compose_pair(0x0308, 0x0301), std::nullopt);  // U+0344: non-starter decomposition
    EXPECT_EQ(vu::compose_pair(0x0915, 0x093C), std::nullopt);  // U+0958: excluded
    EXPECT_EQ(vu::compose_pair(0x1100, 0x1161), std::nullopt);  // Hangul: by arithmetic only
    EXPECT_EQ(vu::compose_pair(0x0000, 0x0000), std::nullopt);
    EXPECT_EQ(vu::compose_pair(0xFFFFFFFF, 0xFFFFFFFF), std::nullopt);
    EXPECT_EQ(vu::compose_pair(0xD800, 0x0301), std::nullopt);
}

TEST(Lookups, ReadOutsideTheBlockIsFatal) {
    EXPECT_EQ(vu::block_u32(0), 0x31444355u);      // "UCD1"
    EXPECT_EQ(vu::block_u32(59009), 0x00011938u);  // the last composite, the block's last four bytes
    for (std::size_t offset : {std::size_t{59010}, std::size_t{59013}, std::size_t{1} << 40}) {
        auto r = vorn::testing::run_in_child([offset] { (void)vu::block_u32(offset); });
        EXPECT_FALSE(r.exited) << offset;
        EXPECT_EQ(r.signal, SIGABRT) << offset;
        EXPECT_EQ(r.err, "read outside the Unicode normalisation data\n");
    }
}

}  // namespace
