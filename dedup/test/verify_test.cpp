// Exact verification end to end through the engine: on planted families
// whose pairs lie around the threshold (some that the 128-lane estimate
// under-rates, some it over-rates), the pairs found are exactly those whose
// true shingle Jaccard similarity, computed here the long way over word
// triples, reaches the threshold; the same under a memory budget that sends
// everything to disk, and as clusters alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vorn/dedup/run/deduplicate.h"
#include "vorn_text.hpp"

namespace {

namespace dedup = vorn::dedup;

constexpr double THRESHOLD = 0.65;

using Shingles = std::set<std::string>;
using PairIds = std::set<std::pair<std::string, std::string>>;

Shingles shingles(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
    Shingles s;
    for (std::size_t i = 0; i + 3 <= words.size(); ++i) s.insert(words[i] + " " + words[i + 1] + " " + words[i + 2]);
    return s;
}

double jaccard(const Shingles& a, const Shingles& b) {
    std::size_t shared = 0;
    for (const auto& x : a) shared += b.count(x);
    return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

struct Planted {
    std::string path;
    std::vector<std::string> ids, texts;
    std::map<std::pair<std::string, std::string>, double> truth;  // every pair of documents
    PairIds similar;                                              // true similarity >= threshold
    std::size_t under_rated = 0, over_rated = 0;                  // by the estimate, across the threshold
};

// Families of a 200-word text and variants with 10 to 18 words replaced,
// which puts their pairs around 0.65, in one JSON Lines file.
const Planted& planted() {
    static const Planted fixture = [] {
        Planted p;
        std::mt19937_64 rng(20);
        auto word = [&] { return "w" + std::to_string(rng() % 100000); };
        for (int family = 0; family < 30; ++family) {
            std::vector<std::string> base(200);
            for (auto& w : base) w = word();
            for (int member = 0; member < 4; ++member) {
                std::vector<std::string> v = base;
                const std::size_t edits = member == 0 ? 0 : 10 + rng() % 9;
                for (std::size_t e = 0; e < edits; ++e) v[rng() % v.size()] = word();
                std::string text;
                for (const auto& w : v) text += (text.empty() ? "" : " ") + w;
                p.ids.push_back("f" + std::to_string(family) + "m" + std::to_string(member));
                p.texts.push_back(text);
            }
        }
        std::vector<Shingles> sets;
        std::vector<vorn::text::Fingerprint> fps;
        for (const auto& t : p.texts) {
            sets.push_back(shingles(t));
            fps.push_back(vorn::text::Fingerprint::of(t));
        }
        for (std::size_t i = 0; i < p.texts.size(); ++i) {
            for (std::size_t j = i + 1; j < p.texts.size(); ++j) {
                const double truth = jaccard(sets[i], sets[j]);
                const double estimate = vorn::text::similarity(fps[i], fps[j]);
                p.truth[{p.ids[i], p.ids[j]}] = truth;
                if (truth >= THRESHOLD) p.similar.insert({p.ids[i], p.ids[j]});
                p.under_rated += truth >= THRESHOLD && estimate < THRESHOLD;
                p.over_rated += truth < THRESHOLD && estimate >= THRESHOLD;
            }
        }
        // Named by the process, as each test runs in one of its own beside
        // the others, and removed at exit.
        static const struct File {
            std::string path;
            ~File() { std::remove(path.c_str()); }
        } file{testing::TempDir() + "/dedup_verify_planted." + std::to_string(getpid()) + ".jsonl"};
        p.path = file.path;
        std::ofstream out(p.path);
        for (std::size_t i = 0; i < p.ids.size(); ++i) {
            out << "{\"id\":\"" << p.ids[i] << "\",\"text\":\"" << p.texts[i] << "\"}\n";
        }
        return p;
    }();
    return fixture;
}

std::unique_ptr<dedup::Found> run(dedup::Verify verify, std::size_t memory = dedup::UNLIMITED_MEMORY,
                                  bool clusters_only = false) {
    dedup::Corpus corpus;
    corpus.sources.push_back({dedup::Source::Kind::jsonl, planted().path});
    dedup::DedupOptions options;
    options.search.threshold = THRESHOLD;
    options.search.banding = dedup::choose_banding(dedup::candidate_threshold(THRESHOLD, verify));
    options.search.threads = 2;
    options.memory = memory;
    options.clusters_only = clusters_only;
    options.verify = verify;
    dedup::Observer quiet;
    return std::make_unique<dedup::Found>(dedup::deduplicate(corpus, options, quiet));
}

// The pairs found, by id, each checked to carry its true similarity.
PairIds pairs_of(dedup::Found& found) {
    PairIds ids;
    for (std::uint32_t c = 1; c <= found.clusters(); ++c) {
        for (dedup::Pair p; found.next_pair(c, p);) {
            const std::pair<std::string, std::string> pair{found.id(p.a), found.id(p.b)};
            if (found.exact()) {
                EXPECT_EQ(found.overlap(p.a, p.b).similarity(), planted().truth.at(pair))
                    << pair.first << " " << pair.second;
            }
            ids.insert(pair);
        }
    }
    return ids;
}

// The clusters as sets of ids.
std::set<std::set<std::string>> clusters_of(const dedup::Found& found) {
    std::set<std::set<std::string>> out;
    for (std::uint32_t c = 1; c <= found.clusters(); ++c) {
        std::set<std::string> members;
        for (auto d : found.members(c)) members.insert(found.id(d));
        out.insert(members);
    }
    return out;
}

TEST(DedupVerify, ExactPairsAreThoseOfTrueSimilarity) {
    const Planted& p = planted();
    // The fixture has teeth: the estimate decides some pairs wrongly both ways.
    ASSERT_GT(p.under_rated, 0u);
    ASSERT_GT(p.over_rated, 0u);
    auto estimated = run(dedup::Verify::estimate);
    EXPECT_NE(pairs_of(*estimated), p.similar);
    auto exact = run(dedup::Verify::exact);
    EXPECT_EQ(pairs_of(*exact), p.similar);
    EXPECT_GT(exact->summary().search.compared, 0u);

    // Within a budget that holds almost nothing, everything on disk: the same pairs.
    auto small = run(dedup::Verify::exact, 64 << 10);
    EXPECT_GT(small->spilled(), 0u);
    EXPECT_EQ(pairs_of(*small), p.similar);
}

TEST(DedupVerify, ClustersOnlyGivesTheClustersOfTheTruePairs) {
    const Planted& p = planted();
    // The connected components of the true pairs, by a union-find over ids.
    std::map<std::string, std::string> parent;
    auto root = [&](std::string x) {
        while (parent.count(x) != 0 && parent[x] != x) x = parent[x];
        return x;
    };
    for (const auto& [a, b] : p.similar) {
        const std::string ra = root(a), rb = root(b);
        parent.emplace(a, a), parent.emplace(b, b);
        if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
    }
    std::map<std::string, std::set<std::string>> components;
    for (const auto& [x, _] : parent) components[root(x)].insert(x);
    std::set<std::set<std::string>> want;
    for (auto& [_, members] : components) want.insert(members);

    auto found = run(dedup::Verify::exact, dedup::UNLIMITED_MEMORY, true);
    EXPECT_EQ(found->pairs(), 0u);
    EXPECT_EQ(clusters_of(*found), want);
    EXPECT_EQ(clusters_of(*run(dedup::Verify::exact, 64 << 10, true)), want);
}

}  // namespace
