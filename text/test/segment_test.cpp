// segment: a table of cases in the scripts it is for and in those it must
// leave alone, and its promises over random texts that mix them, each held
// against a plain statement of the rule (what goes before each code point,
// looked up backwards), not the one pass with its quick scan.
#include "vorn/text/segment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vorn/core/cpu.h"
#include "vorn/core/utf8.h"
#include "vorn/testing/ucd.h"
#include "vorn/testing/utf8_append.h"
#include "vorn/text/stream.h"
#include "vorn/text/text.h"
#include "vorn/unicode/nfc.h"
#include "vorn/unicode/spacing.h"

namespace {

namespace vu = vorn::unicode;
using vorn::core::Bytes;
using vorn::testing::append_utf8;
using vorn::testing::bytes;

// segment's result as a string: the text itself when it returns false.
std::string segmented(const std::string& text) {
    Bytes out;
    if (!vorn::text::segment(bytes(text), text.size(), out)) {
        EXPECT_TRUE(out.empty());
        return text;
    }
    return {reinterpret_cast<const char*>(out.data()), out.size()};
}

std::vector<std::uint32_t> code_points(const std::string& s) {
    std::vector<std::uint32_t> cps;
    for (const std::uint8_t* p = bytes(s); p != bytes(s) + s.size();) cps.push_back(vorn::core::utf8::next(p));
    return cps;
}

std::string from_code_points(const std::vector<std::uint32_t>& cps) {
    std::string s;
    for (std::uint32_t cp : cps) append_utf8(s, cp);
    return s;
}

// The rule, one boundary at a time: a space goes before cps[i] when it is a
// base, a cluster precedes it (a base or, at the start or after white space,
// marks alone) that joins nothing, and the cluster's base or cps[i] is
// UNSPACED.
bool space_before(const std::vector<std::uint32_t>& cps, std::size_t i) {
    const std::uint8_t k = vu::spacing_of(cps[i]);
    if (k & (vu::SPACE | vu::ATTACHES)) return false;
    std::size_t j = i;
    bool joins = false;
    while (j > 0 && (vu::spacing_of(cps[j - 1]) & vu::ATTACHES)) {
        --j;
        if (vu::spacing_of(cps[j]) & vu::JOINS_NEXT) joins = true;
    }
    const bool base = j > 0 && (vu::spacing_of(cps[j - 1]) & vu::SPACE) == 0;
    if (j == i && !base) return false;
    const std::uint8_t b = base ? vu::spacing_of(cps[j - 1]) : 0;
    return !joins && (b & vu::JOINS_NEXT) == 0 && ((b & vu::UNSPACED) || (k & vu::UNSPACED));
}

std::string by_the_rule(const std::string& text) {
    const std::vector<std::uint32_t> cps = code_points(text);
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (i > 0 && space_before(cps, i)) out.push_back(' ');
        out.push_back(cps[i]);
    }
    return from_code_points(out);
}

std::string nfd(const std::string& text) {
    vorn::core::Vec<std::uint32_t> cps;
    for (std::uint32_t cp : code_points(text)) vu::decompose(cp, cps);
    vu::canonical_order(cps.data(), cps.size());
    return from_code_points({cps.begin(), cps.end()});
}

std::string nfc(const std::string& text) {
    const Bytes b = vu::nfc(bytes(text), text.size());
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string stream(const std::string& text) {
    const Bytes b = vorn::text::canonical_stream(bytes(text), text.size(), vorn::core::cpu::best());
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

TEST(Segment, Table) {
    struct Case {
        const char* what;
        std::string text, want;  // want empty: the text stays as it is
    };
    const Case cases[] = {
        {"Chinese", "人人生而自由，在尊严和权利上一律平等。",
         "人 人 生 而 自 由 ， 在 尊 严 和 权 利 上 一 律 平 等 。"},
        {"Japanese: kanji, kana and the prolonged sound mark", "コーヒーを飲む", "コ ー ヒ ー を 飲 む"},
        {"the prolonged sound mark is of Hiragana and Katakana", "ーa", "ー a"},
        {"Japanese in NFD: the voiced sound mark stays", "か\u3099き\u3099", "か\u3099 き\u3099"},
        {"Thai: vowel signs and tone marks stay with their consonants", "สวัสดีครับ", "ส วั ส ดี ค รั บ"},
        {"Thai SARA AM is a spacing mark, SARA AI MAIMALAI a letter", "น้ำใจ", "น้ำ ใ จ"},
        {"Khmer: a coeng stacks the next consonant", "ខ្មែរ", "ខ្មែ រ"},
        {"Myanmar: medials, the killer, a stacked consonant", "မြန်မာ ဗုဒ္ဓ", "မြ န် မာ ဗု ဒ္ဓ"},
        {"Tibetan: stacked subjoined letters, tsheg", "བསྒྲུབས་པ", "བ སྒྲུ བ ས ་ པ"},
        {"Javanese: the pangkon stacks the next consonant", "ꦲꦏ꧀ꦱꦫ", "ꦲ ꦏ꧀ꦱ ꦫ"},
        {"emoji with ZWJ next to Han", "漢👨‍👩‍👧字", "漢 👨‍👩‍👧 字"},
        {"variation selector, skin tone: two spaced symbols together", "漢❤️👍🏽字",
         "漢 ❤️👍🏽 字"},
        {"an ideographic variation sequence", "葛\U000E0100城", "葛\U000E0100 城"},
        {"Latin and digits next to Han", "第1条UN憲章", "第 1 条 UN 憲 章"},
        {"white space next to Han: no space doubled", "漢 字\n文\t字\u3000字 ", ""},
        {"one ideograph alone", "漢", ""},
        {"English", "The “quick” brown fox — jumps… over 2 dogs.\n", ""},
        {"Greek, Cyrillic, Arabic, Hebrew", "Ελληνικά кириллица العربية עברית", ""},
        {"Hangul is spaced; the ideographic full stop is Hangul's too", "한국어 문장입니다。", ""},
        {"the middle dot is Latin's too", "col·lecció", ""},
        {"Bopomofo, and its tone mark below U+0800", "ㄅㄚ˪a", "ㄅ ㄚ ˪ a"},
        {"marks with no base before them", "\u0E34ก \u0301漢", "\u0E34 ก \u0301 漢"},
        {"WORD JOINER keeps its neighbours together", "漢\u2060字", ""},
        {"ZWNJ joins too", "ក\u200Cខ", ""},
        {"a zero width space is a character like any other", "ក\u200Bខ", "ក \u200B ខ"},
        {"a prepended mark joins what follows, not what precedes", "\u0600漢\u0600", "\u0600漢 \u0600"},
        {"Kawi repha, prepended and of the script", "\U00011F02\U00011F12\U00011F12",
         "\U00011F02\U00011F12 \U00011F12"},
        {"a combining mark on a spaced letter next to Han", "e\u0301漢", "e\u0301 漢"},
    };
    for (const Case& c : cases) {
        const std::string want = c.want.empty() ? c.text : c.want;
        EXPECT_EQ(segmented(c.text), want) << c.what;
        EXPECT_EQ(by_the_rule(c.text), want) << c.what << " (the rule)";
    }
}

TEST(Segment, AppendsOnlyWhatChanges) {
    Bytes out;
    out.extend(bytes("kept:"), 5);
    EXPECT_FALSE(vorn::text::segment(bytes("plain words"), 11, out));
    EXPECT_FALSE(vorn::text::segment(nullptr, 0, out));
    ASSERT_TRUE(vorn::text::segment(bytes("漢字"), 6, out));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), "kept:漢 字");
}

// The white space that no space goes next to is the white space that words
// are split at.
TEST(Segment, SpaceIsWhereWordsSplit) {
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        ASSERT_EQ(vu::spacing_of(cp) == vu::SPACE, vorn::text::is_white_space(cp)) << std::hex << cp;
    }
}

namespace {

// Pieces of text the random texts are made of: every class, precomposed and
// decomposed characters, marks that canonical order moves, long runs.
const std::vector<std::vector<std::uint32_t>> PIECES = {
    {0x4E00},  {0x5B57},      {0x3042},  {0x304C},       {0x304B, 0x3099}, {0x30FC},
    {0x3001},  {0x3002},      {0x3000},  {0xE01},        {0xE31},          {0xE33},
    {0xE40},   {0xE48},       {0x1780},  {0x17D2},       {0x1798},         {0x17C2},
    {0x1019},  {0x103C},      {0x1039},  {0x1026},       {0x1025, 0x102E}, {0xF40},
    {0xF92},   {0xF0B},       {0xF43},   {0xF71, 0xF72}, {0xA9C0},         {0x1B05, 0x1B35},
    {0x1B06},  {0x11F02},     {0x61},    {0x42},         {0x31},           {0x2E},
    {0x20},    {0x20, 0x20},  {0x0A},    {0x09},         {0xA0},           {0x2003},
    {0xE9},    {0x65, 0x301}, {0x301},   {0x323},        {0x301, 0x323},   {0x1E0B, 0x323},
    {0xB7},    {0x2EA},       {0x3105},  {0xAC00},       {0x1100, 0x1161}, {0x16D68},
    {0x16D67}, {0x200B},      {0x200C},  {0x200D},       {0x2060},         {0xFEFF},
    {0x600},   {0xFE0F},      {0xE0100}, {0x1F468},      {0x1F3FD},        {0x1F1EF, 0x1F1F5},
    {0x201C},  {0x2014},      {0x414},   {0x5D0},        {0x627},          {0x94D},
    {0x915},   {0x16EA0},     {0x323B0},
};

std::string random_text(std::mt19937& rng, std::size_t pieces) {
    std::vector<std::uint32_t> cps;
    std::uniform_int_distribution<std::size_t> pick(0, PIECES.size() - 1);
    std::uniform_int_distribution<int> run(1, 4);
    for (std::size_t i = 0; i < pieces; ++i) {
        const auto& piece = PIECES[pick(rng)];
        for (int r = run(rng) == 4 ? run(rng) * 3 : 1; r > 0; --r) cps.insert(cps.end(), piece.begin(), piece.end());
    }
    return from_code_points(cps);
}

// The segmented text is the text with spaces inserted, none at its ends
// and none next to white space: removing them gives the text back.
void expect_only_spaces_inserted(const std::string& text, const std::string& out) {
    const std::vector<std::uint32_t> in = code_points(text), got = code_points(out);
    std::size_t j = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (j < in.size() && got[i] == in[j]) {
            ++j;
            continue;
        }
        ASSERT_EQ(got[i], 0x20u) << "at " << i;
        ASSERT_TRUE(i > 0 && j < in.size()) << "a space inserted at an end";
        ASSERT_FALSE(vorn::text::is_white_space(got[i - 1]) || vorn::text::is_white_space(in[j]))
            << "a space inserted next to white space";
    }
    ASSERT_EQ(j, in.size());
}

}  // namespace

TEST(Segment, RandomTextsKeepItsPromises) {
    std::mt19937 rng(29);
    for (int t = 0; t < 3000; ++t) {
        const std::string text = random_text(rng, 1 + t % 40);
        SCOPED_TRACE(text);
        const std::string out = segmented(text);
        ASSERT_TRUE(vorn::core::utf8::is_valid(bytes(out), out.size()));
        ASSERT_EQ(out, by_the_rule(text));
        expect_only_spaces_inserted(text, out);
        ASSERT_EQ(segmented(out), out) << "segmenting again changed it";
        // NFC and NFD of a text segment to texts of one fingerprint.
        ASSERT_EQ(nfc(segmented(nfc(text))), nfc(segmented(nfd(text))));
        ASSERT_EQ(stream(segmented(nfc(text))), stream(segmented(nfd(text))));
    }
}

// Runs of a million marks, and of a million characters between the code
// points the quick scan stops at, each looked at a bounded number of times
// (a pass that went back to the start of the run for each would not end
// within the test's time).
TEST(Segment, LongRunsTakeLinearTime) {
    std::string marks = "a";
    for (int i = 0; i < 1000000; ++i) marks += "\u0301";
    const std::string tail = marks + "漢";
    EXPECT_EQ(segmented(tail), marks + " 漢");
    EXPECT_EQ(segmented("漢" + marks), "漢 " + marks);
    std::string between;
    for (int i = 0; i < 200000; ++i) between += "\u201Cq\u0301";
    EXPECT_EQ(segmented(between), between);
}
