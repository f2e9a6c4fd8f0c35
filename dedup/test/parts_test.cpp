// Parts of the dedup engine: the JSON reader of its JSON Lines input, the
// choice of LSH bands and rows, the default thread count, the search, and
// its steps for the Dask search (band rows and buckets).
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "vorn/dedup/io/json.h"
#include "vorn/dedup/io/threads.h"
#include "vorn/dedup/search/banding.h"
#include "vorn/dedup/search/buckets.h"
#include "vorn/dedup/search/plan.h"
#include "vorn/dedup/search/search.h"
#include "dedup/search/clusters.h"
#include "vorn/testing/json_reference.h"

namespace {

using vorn::dedup::json::Value;

TEST(DedupJson, AcceptsTheGrammar) {
    std::string error;
    auto v = vorn::dedup::json::parse(
        " {\"id\": -12.5e+3, \"text\": \"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\", \"x\": [true, false, "
        "null, "
        "{}, [], 0, -0.0, 1E2], \"\": \"\"}\r\n",
        error);
    ASSERT_TRUE(v) << error;
    ASSERT_EQ(v->kind, Value::Kind::object);
    EXPECT_EQ(v->find("id")->kind, Value::Kind::number);
    EXPECT_EQ(v->find("id")->text, "-12.5e+3");
    EXPECT_EQ(v->find("text")->text, "a\"b\\c/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    const Value* x = v->find("x");
    ASSERT_EQ(x->items.size(), 8u);
    EXPECT_TRUE(x->items[0].boolean);
    EXPECT_EQ(x->items[2].kind, Value::Kind::null);
    EXPECT_EQ(x->items[3].kind, Value::Kind::object);
    EXPECT_EQ(x->items[6].text, "-0.0");
    EXPECT_NE(v->find(""), nullptr);
    EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(DedupJson, KeepsMalformedTextForTheFingerprintToReject) {
    std::string error;
    // An unpaired surrogate escape becomes its three-byte form, raw bytes that
    // are not UTF-8 stay as they are: the document is rejected later, by id.
    auto v = vorn::dedup::json::parse("[\"\\ud800x\", \"\\udc00\", \"\xff\", \"\\ud800\\u0041\"]", error);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(v->items[0].text, "\xED\xA0\x80x");
    EXPECT_EQ(v->items[1].text, "\xED\xB0\x80");
    EXPECT_EQ(v->items[2].text, "\xff");
    EXPECT_EQ(v->items[3].text,
              "\xED\xA0\x80"
              "A");
}

TEST(DedupJson, RejectsWhatTheGrammarDoesNot) {
    const struct {
        const char* in;
        const char* error;
    } cases[] = {
        {"", "unexpected end of input"},
        {"{\"a\":1,}", "expected a member name"},
        {"[1,]", "invalid value"},
        {"[1 2]", "expected ',' or ']'"},
        {"{\"a\" 1}", "expected ':'"},
        {"{a:1}", "expected a member name"},
        {"{\"a\":1,\"a\":2}", "duplicate member name at byte 7"},
        {"01", "leading zero"},
        {"-", "invalid number"},
        {"1.", "digits expected after '.'"},
        {"1e", "digits expected in exponent"},
        {"+1", "invalid value"},
        {"NaN", "invalid value"},
        {"tru", "invalid literal"},
        {"\"abc", "unterminated string"},
        {"\"a\tb\"", "control character in string"},
        {"\"\\x\"", "invalid escape"},
        {"\"\\u12G4\"", "invalid \\u escape"},
        {"\"\\u12", "truncated \\u escape"},
        {"{} {}", "unexpected data after the value at byte 3"},
        {"[1", "unterminated array"},
        {"{\"a\":1", "unterminated object"},
        {"'a'", "invalid value"},
        {"[] // comment", "unexpected data"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(vorn::dedup::json::parse(c.in, error)) << c.in;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.in << " gave: " << error;
    }
    std::string deep(300, '[');
    std::string error;
    EXPECT_FALSE(vorn::dedup::json::parse(deep + std::string(300, ']'), error));
    EXPECT_NE(error.find("nesting too deep"), std::string::npos) << error;
    std::string fine(200, '[');
    EXPECT_TRUE(vorn::dedup::json::parse(fine + std::string(200, ']'), error)) << error;
}

// Repeated names are found among many members too, at the repeat's offset,
// and an object of 300,000 distinct members is read without comparing every
// name with every other (that would take minutes).
TEST(DedupJson, RepeatedNamesAmongManyMembers) {
    std::string object = "{";
    for (int i = 0; i < 300000; ++i) object += (i == 0 ? "\"m" : ",\"m") + std::to_string(i) + "\":0";
    std::string error;
    auto v = vorn::dedup::json::parse(object + "}", error);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(v->members.size(), 300000u);
    for (int repeat : {0, 15, 16, 17, 299999}) {
        std::string with = object + ",\"m" + std::to_string(repeat) + "\":1}";
        EXPECT_FALSE(vorn::dedup::json::parse(with, error)) << repeat;
        EXPECT_EQ(error, "duplicate member name at byte " + std::to_string(object.size() + 1)) << repeat;
    }
    for (int size : {15, 16, 17, 18}) {  // around the change of method, the repeat as the last member
        std::string small = "{";
        for (int i = 0; i < size; ++i) small += "\"m" + std::to_string(i) + "\":0,";
        EXPECT_FALSE(vorn::dedup::json::parse(small + "\"m" + std::to_string(size - 1) + "\":1}", error)) << size;
        EXPECT_EQ(error, "duplicate member name at byte " + std::to_string(small.size())) << size;
        EXPECT_TRUE(vorn::dedup::json::parse(small + "\"m" + std::to_string(size) + "\":1}", error)) << error;
    }
}

// Names that are not UTF-8 keep every byte: each byte outside well-formed
// UTF-8 is written as \udc80 to \udcff, which the reader turns back into
// that byte; well-formed UTF-8 is written as it is.
TEST(DedupJson, QuoteKeepsEveryByte) {
    namespace json = vorn::dedup::json;
    EXPECT_EQ(json::quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
    EXPECT_EQ(json::quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
    EXPECT_EQ(json::quote("name\xFF.txt"), "\"name\\udcff.txt\"");
    EXPECT_EQ(json::quote("name\xFE.txt"), "\"name\\udcfe.txt\"");
    EXPECT_EQ(json::quote("bad\xC3"), "\"bad\\udcc3\"");
    EXPECT_EQ(json::quote("\xED\xA0\x80"), "\"\\udced\\udca0\\udc80\"");
    std::vector<std::string> names = {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xA9\xC3", "\xF0\x9F\x98",
                                      "\xE2\x82\xAC\x80\x80"};
    for (int b = 0; b < 256; ++b) names.push_back(std::string("x") + static_cast<char>(b) + "y");
    for (const std::string& name : names) {
        std::string error;
        auto v = json::parse(json::quote(name), error);
        ASSERT_TRUE(v) << error;
        EXPECT_EQ(v->text, name);
    }
}

// A line's members other than those asked for are checked but not built: a
// long array there costs nothing, and only the wanted names may not repeat.
TEST(DedupJson, ParseMembersBuildsOnlyWhatIsAsked) {
    namespace json = vorn::dedup::json;
    std::string zeros = "[0";
    for (int i = 0; i < 200000; ++i) zeros += ",0";
    zeros += "]";
    const std::string line = "{\"x\":" + zeros +
                             ",\"id\":7,\"text\":\"t\\u00e9\",\"x\":{\"a\":[1,{}]},\"sig\":[\"a\",\"b\"],"
                             "\"long\":[1,2,3],\"obj\":{\"k\":1},\"deep\":[[1]]}";
    std::string error;
    auto v = json::parse_members(line, {"id", "text", "sig", "long", "obj", "deep", "absent"}, 2, error);
    ASSERT_TRUE(v) << error;
    ASSERT_EQ(v->members.size(), 6u);
    EXPECT_EQ(v->find("id")->text, "7");
    EXPECT_EQ(v->find("text")->text, "t\xC3\xA9");
    EXPECT_EQ(v->find("sig")->items.size(), 2u);
    EXPECT_FALSE(v->find("sig")->elided);
    for (const char* big : {"long", "obj", "deep"}) {
        EXPECT_TRUE(v->find(big)->elided) << big;
        EXPECT_TRUE(v->find(big)->items.empty() && v->find(big)->members.empty()) << big;
    }
    EXPECT_EQ(v->find("obj")->kind, Value::Kind::object);
    EXPECT_EQ(v->find("x"), nullptr);

    const struct {
        const char* in;
        const char* error;
    } cases[] = {
        {"{\"id\":1,\"id\":2}", "duplicate member name at byte 8"},
        {"{\"x\":[1,],\"id\":1}", "invalid value"},
        {"{\"x\":\"\\q\",\"id\":1}", "invalid escape"},
        {"{\"x\":{\"a\" 1}}", "expected ':'"},
        {"{\"id\":1} x", "unexpected data after the value"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(json::parse_members(c.in, {"id"}, 0, error)) << c.in;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.in << " gave: " << error;
    }
    auto array = json::parse_members("[1, {\"a\": 2}]", {"id"}, 0, error);
    ASSERT_TRUE(array) << error;
    EXPECT_EQ(array->kind, Value::Kind::array);
    EXPECT_TRUE(array->items.empty());
}

// Inputs where a fast reader and the grammar part ways most easily, each
// read by json::parse, by parse_members (wanting "id") and by the reference
// reader of the test support: the verdicts are the ones written here, and an
// accepted value is the reference's.
TEST(DedupJson, AgreesWithTheReferenceOnHostileInputs) {
    namespace json = vorn::dedup::json;
    auto nested = [](int depth) {
        std::string open, close;
        for (int d = 0; d < depth; ++d) {
            open += d % 2 == 0 ? "{\"id\":" : "[";
            close.insert(0, d % 2 == 0 ? "}" : "]");
        }
        return open + "0" + close;
    };
    const struct {
        std::string in;
        bool parsed;   // by json::parse
        bool members;  // by json::parse_members(in, {"id"})
    } cases[] = {
        {"{\"id\":1,\"\\u0069d\":2}", false, false},            // the same name, once with an escape
        {"{\"\\udc80\":1,\"\x80\":2}", false, true},            // \udc80 is the raw byte 0x80
        {"{\"x\":1,\"x\":2,\"id\":3}", false, true},            // only the wanted names may not repeat
        {"{\"o\":{\"id\":1,\"id\":2},\"id\":3}", false, true},  // and only in the outermost object
        {nested(256), true, true},
        {nested(257), false, false},
        {"[\"\\ud83d\\ude00\",\"\\ud83d\\u0041\",\"\\ud800\\ud800\\udc00\",\"\\udfff\"]", true, true},
        {"[\"\\ud800\"]", true, true},  // an unpaired escape at the string's end
        {"[-0,0e0,-0.0E-07,1e+9]", true, true},
        {"[-01]", false, false},
        {"[1.e5]", false, false},
        {"\"\x7f\xff\xfe\"", true, true},  // DEL is no control character, and bytes are kept
        {std::string("\"a\0b\"", 5), false, false},
        {"[1,\f2]", false, false},  // form feed is not white space here
        {"\xEF\xBB\xBF{}", false, false},
        {" \r\n\t", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.size() > 80 ? c.in.substr(0, 80) + "..." : c.in);
        std::string error;
        const std::optional<Value> parsed = json::parse(c.in, error);
        const std::optional<Value> reference = vorn::testing::json_reference(c.in);
        EXPECT_EQ(parsed.has_value(), c.parsed) << error;
        ASSERT_EQ(reference.has_value(), c.parsed);
        if (parsed) {
            EXPECT_TRUE(vorn::testing::same_json(*parsed, *reference));
        }

        const std::optional<Value> members = json::parse_members(c.in, {"id"}, 8, error);
        const std::optional<Value> wanted = vorn::testing::json_reference(c.in, {"id"});
        EXPECT_EQ(members.has_value(), c.members) << error;
        ASSERT_EQ(wanted.has_value(), c.members);
        const Value* id = members && members->kind == Value::Kind::object ? members->find("id") : nullptr;
        if (id != nullptr && !id->elided) {
            EXPECT_TRUE(vorn::testing::same_json(*id, *wanted->find("id")));
        }
    }
}

// For every threshold the chosen banding catches a pair at the threshold with
// at least the promised probability, uses as many rows as that allows (one
// row more would fall short) and fits in the signature.
TEST(DedupBanding, MostRowsThatStillCatchAPairAtTheThreshold) {
    for (int percent = 5; percent <= 100; percent += 5) {
        double t = percent / 100.0;
        vorn::dedup::Banding b = vorn::dedup::choose_banding(t);
        SCOPED_TRACE(t);
        ASSERT_GE(b.rows, 1u);
        EXPECT_EQ(b.bands, 128u / b.rows);
        EXPECT_GE(vorn::dedup::candidate_probability(t, b), vorn::dedup::MIN_CANDIDATE_PROBABILITY);
        if (b.rows < 128) {
            vorn::dedup::Banding more{128u / (b.rows + 1), b.rows + 1};
            EXPECT_LT(vorn::dedup::candidate_probability(t, more), vorn::dedup::MIN_CANDIDATE_PROBABILITY);
        }
    }
    vorn::dedup::Banding at80 = vorn::dedup::choose_banding(0.8);
    EXPECT_EQ(at80.bands, 21u);
    EXPECT_EQ(at80.rows, 6u);
    // Unrelated texts (half their shingles shared, or fewer) rarely become candidates at 0.8.
    EXPECT_LT(vorn::dedup::candidate_probability(0.3, at80), 0.02);
}

// The planner's chance that a pair is reported (a candidate, then at least
// the needed lanes): without verification it is the chance of a candidate;
// with one band per lane, the binomial tail; and for the default banding it
// agrees with pairs drawn lane by lane.
TEST(DedupPlan, ReportProbability) {
    using vorn::dedup::Banding;
    for (double s : {0.2, 0.5, 0.65, 0.9}) {
        for (Banding b : {Banding{32, 4}, Banding{21, 6}, Banding{1, 1}}) {
            EXPECT_NEAR(vorn::dedup::report_probability(s, b, 0), vorn::dedup::candidate_probability(s, b), 1e-12);
        }
        double tail = 0, term = std::pow(1 - s, 128);  // P(X = k), X ~ Binomial(128, s), by recurrence
        for (int k = 0; k <= 128; ++k) {
            if (k >= 80) tail += term;
            term *= (128.0 - k) / (k + 1.0) * s / (1 - s);
        }
        EXPECT_NEAR(vorn::dedup::report_probability(s, Banding{128, 1}, 80), tail, 1e-9) << s;
    }
    std::mt19937_64 random(3);
    std::bernoulli_distribution agree(0.65);
    const int trials = 40000;
    int reported = 0;
    for (int i = 0; i < trials; ++i) {
        std::uint32_t lanes = 0;
        bool band = false;
        for (int b = 0; b < 32; ++b) {
            int row = 0;
            for (int r = 0; r < 4; ++r) row += agree(random) ? 1 : 0;
            lanes += static_cast<std::uint32_t>(row);
            band = band || row == 4;
        }
        reported += band && lanes >= 84 ? 1 : 0;
    }
    EXPECT_NEAR(vorn::dedup::report_probability(0.65, Banding{32, 4}, 84), reported / double(trials), 0.01);
}

// The default thread count follows the CPUs this process may run on (a
// container or taskset narrows them), not the machine's count.
TEST(DedupThreads, DefaultFollowsTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned narrowed = vorn::dedup::default_thread_count();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(narrowed, 1u);
    EXPECT_EQ(vorn::dedup::default_thread_count(), static_cast<unsigned>(CPU_COUNT(&all)));
}

// The search and clusters driven from signatures in memory, as a caller
// without files drives them: a near copy is verified on its agreeing lanes,
// exact copies are paired with the first of them only, an excluded document
// pairs with nothing, and neither depends on the thread count.
TEST(DedupSearch, PairsAndClustersFromSignatures) {
    using vorn::dedup::Pair;
    std::mt19937_64 random(13);
    auto unrelated = [&] {
        vorn::dedup::Signature s;
        for (auto& lane : s) lane = random();
        return s;
    };
    const vorn::dedup::Signature base = unrelated(), other = unrelated();
    vorn::dedup::Signature edited = base;
    for (std::size_t l = 0; l < 20; ++l) edited[l] = random();  // 108 of 128 agree: bands 5 to 31 still do
    // 0 base, 1 edited, 2 unrelated, 3 other, 4 copy of base, 5 copy of other, 6 copy of base (excluded)
    const std::vector<vorn::dedup::Signature> docs = {base, edited, unrelated(), other, base, other, base};
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        auto search = vorn::dedup::make_search({0.65, vorn::dedup::choose_banding(0.65), threads});
        for (vorn::dedup::DocNumber d = 0; d < docs.size(); ++d) search->add(d, docs[d]);
        search->exclude(6);
        vorn::dedup::Clusters clusters(docs.size());
        vorn::dedup::PairList pairs;
        std::vector<std::tuple<unsigned, unsigned, unsigned>> found;
        const vorn::dedup::SearchCounts counts = search->run([&](std::span<const Pair> batch) {
            for (const Pair& p : batch) {
                found.emplace_back(p.a, p.b, p.agree);
                clusters.join(p.a, p.b);
            }
            pairs.add(batch);
        });
        std::sort(found.begin(), found.end());
        const std::vector<std::tuple<unsigned, unsigned, unsigned>> expected = {{0, 1, 108}, {0, 4, 128}, {3, 5, 128}};
        EXPECT_EQ(found, expected);
        EXPECT_EQ(counts.identical, 2u);
        EXPECT_EQ(counts.pairs, 3u);

        clusters.number();
        pairs.group(clusters);
        ASSERT_EQ(clusters.size(), 2u);
        const auto first = clusters.members(1), second = clusters.members(2);
        EXPECT_EQ(std::vector<unsigned>(first.begin(), first.end()), (std::vector<unsigned>{0, 1, 4}));
        EXPECT_EQ(std::vector<unsigned>(second.begin(), second.end()), (std::vector<unsigned>{3, 5}));
        EXPECT_EQ(clusters.cluster_of(2), 0u);
        EXPECT_EQ(clusters.cluster_of(6), 0u);
        std::vector<std::tuple<unsigned, unsigned, unsigned>> grouped;
        for (std::uint32_t c = 1; c <= clusters.size(); ++c) {
            for (Pair p; pairs.next(c, p);) grouped.emplace_back(c, p.a, p.b);
        }
        const std::vector<std::tuple<unsigned, unsigned, unsigned>> by_cluster = {{1, 0, 1}, {1, 0, 4}, {2, 3, 5}};
        EXPECT_EQ(grouped, by_cluster);
    }
}

// Many large buckets in every band, more than the workers' queue holds: on
// four threads, where three workers read the bands and verify what the queue
// has no room for themselves, the same pairs as on one. 400 families of 30
// near copies (about 95% of the lanes each), every two members of a family
// a pair and no two of different families.
TEST(DedupSearch, ManyLargeBucketsSameOnEveryThreadCount) {
    std::mt19937_64 random(31);
    constexpr unsigned FAMILIES = 400, MEMBERS = 30;
    std::vector<vorn::dedup::Signature> docs;
    for (unsigned f = 0; f < FAMILIES; ++f) {
        vorn::dedup::Signature base;
        for (auto& lane : base) lane = random();
        for (unsigned m = 0; m < MEMBERS; ++m) {
            docs.push_back(base);
            for (auto& lane : docs.back()) {
                if (random() % 20 == 0) lane = random();
            }
        }
    }
    std::vector<std::pair<unsigned, unsigned>> one_thread;
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        auto search = vorn::dedup::make_search({0.65, vorn::dedup::choose_banding(0.65), threads});
        for (vorn::dedup::DocNumber d = 0; d < docs.size(); ++d) search->add(d, docs[d]);
        std::vector<std::pair<unsigned, unsigned>> found;
        search->run([&](std::span<const vorn::dedup::Pair> batch) {
            for (const vorn::dedup::Pair& p : batch) found.emplace_back(p.a, p.b);
        });
        std::sort(found.begin(), found.end());
        ASSERT_EQ(found.size(), std::size_t{FAMILIES} * MEMBERS * (MEMBERS - 1) / 2);
        for (const auto& [a, b] : found) ASSERT_EQ(a / MEMBERS, b / MEMBERS) << a << " " << b;
        if (threads == 1) {
            one_thread = std::move(found);
        } else {
            EXPECT_EQ(found, one_thread);
        }
    }
}

// Every two documents of a group, once, however the rows are spread over the
// bins of the sort: groups that differ in their top bits only or in their low
// bits only, large groups, a document in one group twice.
TEST(DedupBuckets, PairsEveryTwoDocumentsOfAGroupOnce) {
    std::mt19937_64 rng(28);
    std::vector<std::uint64_t> groups;
    for (int i = 0; i < 3000; ++i) groups.push_back(rng());
    groups.push_back(groups[0] ^ (std::uint64_t{1} << 63));
    groups.push_back(groups[0] ^ 1);
    std::vector<vorn::dedup::GroupRow> rows;
    for (int i = 0; i < 60000; ++i) {
        // Skewed: a few groups of hundreds of documents, most of a handful.
        const std::size_t g = i % 7 == 0 ? rng() % 40 : rng() % groups.size();
        rows.push_back({groups[g], rng() % 40000});
    }
    rows.push_back(rows[0]);
    std::map<std::uint64_t, std::set<std::uint64_t>> members;
    for (const auto& r : rows) members[r.group].insert(r.key);
    std::set<std::pair<std::uint64_t, std::uint64_t>> want;
    for (const auto& [group, keys] : members) {
        for (auto a = keys.begin(); a != keys.end(); ++a) {
            for (auto b = std::next(a); b != keys.end(); ++b) want.emplace(*a, *b);
        }
    }
    std::shuffle(rows.begin(), rows.end(), rng);
    vorn::dedup::KeyPairs got;
    vorn::dedup::bucket_pairs(rows, got);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::set(got.begin(), got.end()), want);
    EXPECT_EQ(got.size(), want.size());
}

// Rows bucket after bucket by their group, each document's place and hash of
// all its lanes: equal signatures share every group and the hash; a band's
// groups differ where its key does.
TEST(DedupBuckets, BandRowsByBucket) {
    std::mt19937_64 rng(7);
    std::vector<vorn::dedup::Signature> sigs(50);
    for (auto& s : sigs) {
        for (auto& lane : s) lane = rng();
    }
    sigs[10] = sigs[3];
    sigs[11] = sigs[3];
    sigs[11][127] ^= 1;  // the last band differs only
    std::vector<std::uint64_t> keys;
    for (std::uint64_t i = 0; i < sigs.size(); ++i) keys.push_back(std::uint64_t{5} << 32 | (i * 3));
    const vorn::dedup::Banding b{32, 4};
    const unsigned buckets = 7;
    std::vector<std::uint64_t> groups(sigs.size() * b.bands), same(sigs.size());
    std::vector<std::uint32_t> places(groups.size());
    std::vector<std::int64_t> starts(buckets + 1);
    vorn::dedup::band_rows(sigs, keys, b, buckets, 99, groups, places, starts, same);
    EXPECT_EQ(starts.front(), 0);
    EXPECT_EQ(starts.back(), static_cast<std::int64_t>(groups.size()));
    std::map<std::uint32_t, std::vector<std::uint64_t>> of;  // each document's groups, in band order
    for (unsigned j = 0; j < buckets; ++j) {
        for (auto r = starts[j]; r < starts[j + 1]; ++r) {
            EXPECT_EQ(groups[r] % buckets, j);
            of[places[r]].push_back(groups[r]);
        }
    }
    ASSERT_EQ(of.size(), sigs.size());
    for (auto& [place, g] : of) {
        EXPECT_EQ(place % 3, 0U);
        std::sort(g.begin(), g.end());
    }
    EXPECT_EQ(of[30], of[9]);  // documents 10 and 3
    EXPECT_EQ(same[10], same[3]);
    EXPECT_NE(same[11], same[3]);
    std::vector<std::uint64_t> shared;
    std::set_intersection(of[33].begin(), of[33].end(), of[9].begin(), of[9].end(), std::back_inserter(shared));
    EXPECT_EQ(shared.size(), 31U);
    shared.clear();
    std::set_intersection(of[0].begin(), of[0].end(), of[3].begin(), of[3].end(), std::back_inserter(shared));
    EXPECT_TRUE(shared.empty());  // unrelated documents share none
}

}  // namespace
