// The one pipeline of a run: over signatures in memory (as the Python
// package and C++ callers give them) it finds the clusters and pairs it
// finds over a corpus of the same documents; signatures left out are in no
// cluster; the clusters of pairs found elsewhere (the Dask search's); and
// the keep rules' ranks, compared exactly, and their checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "vorn/dedup/run/deduplicate.h"
#include "vorn/dedup/run/keep.h"
#include "vorn_text.hpp"

namespace {

namespace dedup = vorn::dedup;

// Families of a 120-word text and copies with a few words replaced, some of
// them exact copies, in input order; their signatures; and the same as a
// JSON Lines file.
struct Documents {
    std::vector<dedup::Signature> signatures;
    std::string jsonl;
};

const Documents& documents() {
    static const Documents fixture = [] {
        Documents d;
        std::mt19937_64 rng(7);
        auto word = [&] { return "w" + std::to_string(rng() % 50000); };
        // Named by the process, as each test runs in one of its own beside
        // the others, and removed at exit.
        static const struct File {
            std::string path;
            ~File() { std::remove(path.c_str()); }
        } file{testing::TempDir() + "/dedup_run_documents." + std::to_string(getpid()) + ".jsonl"};
        d.jsonl = file.path;
        std::ofstream out(d.jsonl);
        for (int family = 0; family < 40; ++family) {
            std::vector<std::string> base(120);
            for (auto& w : base) w = word();
            for (int member = 0; member < 3 + family % 3; ++member) {
                std::vector<std::string> v = base;
                const std::size_t edits = member == 0 || family % 5 == 0 ? 0 : rng() % 8;
                for (std::size_t e = 0; e < edits; ++e) v[rng() % v.size()] = word();
                std::string text;
                for (const auto& w : v) text += (text.empty() ? "" : " ") + w;
                d.signatures.push_back(vorn::text::Fingerprint::of(text).signature());
                out << "{\"id\":\"d" << d.signatures.size() - 1 << "\",\"text\":\"" << text << "\"}\n";
            }
        }
        return d;
    }();
    return fixture;
}

dedup::SearchOptions search_options() {
    dedup::SearchOptions o;
    o.banding = dedup::choose_banding(o.threshold);
    o.threads = 2;
    return o;
}

using Pairs = std::vector<std::tuple<dedup::DocNumber, dedup::DocNumber, std::uint32_t>>;

TEST(DedupRun, SignaturesGiveWhatTheCorpusGives) {
    const Documents& d = documents();
    dedup::Corpus corpus;
    corpus.sources.push_back({dedup::Source::Kind::jsonl, d.jsonl});
    dedup::DedupOptions corpus_options;
    corpus_options.search = search_options();
    dedup::Observer quiet;
    dedup::Found found = dedup::deduplicate(corpus, corpus_options, quiet);
    ASSERT_EQ(found.documents(), d.signatures.size());
    ASSERT_GT(found.clusters(), 30u);
    ASSERT_GT(found.summary().search.identical, 0u);  // exact copies take their own path
    Pairs from_corpus;
    for (std::uint32_t c = 1; c <= found.clusters(); ++c) {
        for (dedup::Pair p; found.next_pair(c, p);) from_corpus.emplace_back(p.a, p.b, p.agree);
    }

    for (auto keep : {dedup::KeepRule::Policy::first, dedup::KeepRule::Policy::last}) {
        dedup::SignatureOptions options;
        options.search = search_options();
        options.keep = keep;
        const dedup::Clustered run = dedup::deduplicate(d.signatures, options, quiet);
        Pairs from_signatures;
        for (const dedup::Pair& p : run.pairs) from_signatures.emplace_back(p.a, p.b, p.agree);
        EXPECT_EQ(from_signatures, from_corpus);
        EXPECT_EQ(run.counts.identical, found.summary().search.identical);
        ASSERT_EQ(run.survivors.size(), found.clusters());
        for (dedup::DocNumber doc = 0; doc < d.signatures.size(); ++doc) {
            ASSERT_EQ(run.cluster_of[doc], found.cluster_of(doc)) << doc;
        }
        for (std::uint32_t c = 1; c <= found.clusters(); ++c) {
            const auto members = found.members(c);
            EXPECT_EQ(run.survivors[c - 1], keep == dedup::KeepRule::Policy::first ? members.front() : members.back());
        }
    }
}

TEST(DedupRun, SignaturesLeftOutAreInNoCluster) {
    const Documents& d = documents();
    dedup::Observer quiet;
    dedup::SignatureOptions options;
    options.search = search_options();
    const dedup::Clustered all = dedup::deduplicate(d.signatures, options, quiet);

    // Every third left out, and a budget that sends the search to disk.
    const std::size_t n = d.signatures.size();
    const auto compared = std::make_unique<bool[]>(n);  // not vector<bool>: a span needs the bools
    for (std::size_t i = 0; i < n; ++i) compared[i] = i % 3 != 1;
    options.compared = {compared.get(), n};
    options.memory = 64 << 10;
    options.keep = dedup::KeepRule::Policy::longest;
    std::vector<dedup::Rank> ranks;
    for (std::size_t i = 0; i < d.signatures.size(); ++i) ranks.emplace_back(std::uint64_t{(i * 7919) % 101});
    options.ranks = ranks;
    const dedup::Clustered some = dedup::deduplicate(d.signatures, options, quiet);
    ASSERT_GT(some.pairs.size(), 0u);
    for (std::size_t i = 0; i < n; ++i) {
        if (!compared[i]) {
            EXPECT_EQ(some.cluster_of[i], 0u) << i;
        }
    }
    for (const dedup::Pair& p : some.pairs) {
        EXPECT_TRUE(compared[p.a] && compared[p.b]) << p.a << " " << p.b;
        EXPECT_EQ(some.cluster_of[p.a], some.cluster_of[p.b]);
    }
    for (std::uint32_t c = 1; c <= some.survivors.size(); ++c) {
        const dedup::DocNumber s = some.survivors[c - 1];
        EXPECT_EQ(some.cluster_of[s], c);
        for (std::size_t i = 0; i < n; ++i) {
            if (some.cluster_of[i] == c) {
                EXPECT_TRUE(ranks[i] < ranks[s] || (ranks[i] == ranks[s] && i >= s)) << i;
            }
        }
    }
    EXPECT_LT(some.pairs.size(), all.pairs.size());

    options.compared = options.compared.first(3);
    EXPECT_THROW(dedup::deduplicate(d.signatures, options, quiet), std::invalid_argument);
}

TEST(DedupRun, ClustersOfPairsFoundElsewhere) {
    const std::vector<std::uint32_t> a = {0, 4, 1, 6}, b = {1, 3, 2, 5};
    std::vector<dedup::Rank> ranks;
    for (std::int64_t r : {1, 5, 2, 0, 9, 3, 3}) ranks.emplace_back(r);
    struct Case {
        dedup::KeepRule::Policy keep;
        std::vector<dedup::DocNumber> survivors;
    };
    for (const Case& c :
         {Case{dedup::KeepRule::Policy::first, {0, 3, 5}}, Case{dedup::KeepRule::Policy::last, {2, 4, 6}},
          Case{dedup::KeepRule::Policy::longest, {1, 4, 5}}}) {
        const dedup::Clustered r = dedup::cluster_pairs(7, a, b, c.keep, ranks);
        EXPECT_EQ(r.cluster_of, (std::vector<std::uint32_t>{1, 1, 1, 2, 2, 3, 3}));
        EXPECT_EQ(r.survivors, c.survivors);
        EXPECT_TRUE(r.pairs.empty());
    }
    EXPECT_THROW(dedup::cluster_pairs(4, a, b, dedup::KeepRule::Policy::first, {}), std::out_of_range);
}

// Ranks in increasing order, each from a JSON literal or a value of its own
// type; equal neighbours are marked. Integers past 2^53 differ by one, as
// nanosecond timestamps do, and meet doubles on both sides.
TEST(Keep, RanksCompareExactly) {
    struct Step {
        dedup::Rank rank;
        bool equals_previous;
    };
    auto json = [](const char* literal) { return *dedup::Rank::of_json_number(literal); };
    const std::vector<Step> ascending = {
        {dedup::Rank(), false},
        {dedup::Rank(std::nan("")), true},  // NaN is no value
        {json("-1e400"), false},
        {dedup::Rank(INT64_MIN), false},
        {json("-9223372036854775807"), false},
        {json("-2.5"), false},
        {json("-0"), false},
        {dedup::Rank(0.0), true},
        {json("0.5"), false},
        {json("9007199254740992"), false},  // 2^53
        {json("9007199254740992.0"), true},
        {json("9007199254740993"), false},  // 2^53 + 1: no double holds it
        {json("1704379200000000000"), false},
        {json("1704379200000000100"), false},
        {dedup::Rank(1704379200000000256.0), false},
        {json("9223372036854775808"), false},  // 2^63
        {json("18446744073709551615"), false},
        {json("1.8446744073709552e19"), false},  // 2^64
        {json("1e400"), false},
    };
    for (std::size_t i = 1; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const bool equal = ascending[i].equals_previous && j == i - 1;
            EXPECT_EQ(ascending[j].rank == ascending[i].rank, equal) << j << " and " << i;
            EXPECT_EQ(ascending[j].rank < ascending[i].rank, !equal) << j << " and " << i;
            EXPECT_FALSE(ascending[i].rank < ascending[j].rank) << i << " and " << j;
        }
    }
    EXPECT_FALSE(dedup::Rank::of_json_number("18446744073709551616"));  // past 64 bits: refused, not rounded
    EXPECT_FALSE(dedup::Rank::of_json_number("-9223372036854775809"));
    EXPECT_FALSE(dedup::Rank().has_value());
    EXPECT_TRUE(dedup::Rank(std::int64_t{0}).has_value());
}

// The survivor is the highest rank, ties to the earliest: timestamps a
// double would round together keep the later one.
TEST(Keep, SurvivorsByExactRanks) {
    const std::vector<std::uint32_t> a = {0, 1}, b = {1, 2};
    std::vector<dedup::Rank> ranks = {*dedup::Rank::of_json_number("1704379200000000000"),
                                      *dedup::Rank::of_json_number("1704379200000000100"), dedup::Rank()};
    EXPECT_EQ(dedup::cluster_pairs(3, a, b, dedup::KeepRule::Policy::field, ranks).survivors,
              (std::vector<dedup::DocNumber>{1}));
    ranks = {dedup::Rank(), dedup::Rank(), dedup::Rank()};
    EXPECT_EQ(dedup::cluster_pairs(3, a, b, dedup::KeepRule::Policy::field, ranks).survivors,
              (std::vector<dedup::DocNumber>{0}));
    EXPECT_EQ(dedup::keep_rank(dedup::KeepRule::Policy::field, 0, std::nullopt), dedup::Rank());
    EXPECT_LT(dedup::keep_rank(dedup::KeepRule::Policy::shortest, 10, std::nullopt),
              dedup::keep_rank(dedup::KeepRule::Policy::shortest, 9, std::nullopt));
}

// The rules' words: slips for a rule are told from member names; a member
// that holds the id or the text cannot rank.
TEST(Keep, RulesAndTheirSlips) {
    for (auto [word, like] : std::vector<std::pair<const char*, const char*>>{{"Longest", "longest"},
                                                                              {"long", "longest"},
                                                                              {"shortset", "shortest"},
                                                                              {"FIRST", "first"},
                                                                              {"lats", "last"},
                                                                              {"short", "shortest"},
                                                                              {"longest", nullptr},
                                                                              {"newest", nullptr},
                                                                              {"quality", nullptr},
                                                                              {"lo", nullptr},
                                                                              {"score", nullptr}}) {
        const auto got = dedup::policy_like(word);
        if (like == nullptr) {
            EXPECT_FALSE(got) << word << " is taken for " << *got;
        } else {
            EXPECT_EQ(got.value_or("nothing"), like) << word;
        }
    }
    dedup::Corpus corpus;
    corpus.text_field = "body";
    EXPECT_TRUE(dedup::keep_field_problem(dedup::keep_rule("body"), corpus));
    EXPECT_TRUE(dedup::keep_field_problem(dedup::keep_rule("id"), corpus));
    EXPECT_FALSE(dedup::keep_field_problem(dedup::keep_rule("text"), corpus));
    EXPECT_FALSE(dedup::keep_field_problem(dedup::keep_rule("longest"), corpus));
}

}  // namespace
