// Room outside memory for the dedup engine: the memory budget, unnamed
// temporary files, the spool that moves to disk when the budget is spent,
// the external sort at budgets that force one run or hundreds, and a whole
// search (documents, pairs, clusters) that finds the same at every budget.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "vorn/dedup/search/search.h"
#include "dedup/io/external_sort.h"
#include "dedup/io/spill.h"
#include "dedup/search/clusters.h"
#include "dedup/search/document_table.h"

namespace {

using vorn::dedup::ExternalSorter;
using vorn::dedup::SpillError;
using vorn::dedup::Workspace;

// A scratch directory of the test's own, removed at the end.
class ScratchDir {
public:
    ScratchDir() {
        char name[] = "/tmp/vorn-spill-test-XXXXXX";
        path_ = mkdtemp(name);
    }
    ~ScratchDir() { rmdir(path_.c_str()); }
    const std::string& path() const { return path_; }
    std::size_t entries() const {
        std::size_t n = 0;
        DIR* d = opendir(path_.c_str());
        while (dirent* e = readdir(d)) n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
        closedir(d);
        return n;
    }

private:
    std::string path_;
};

struct Record {
    std::uint64_t key;
    std::uint32_t value;
    std::uint32_t pad;
    bool operator<(const Record& o) const { return std::tie(key, value) < std::tie(o.key, o.value); }
    bool operator==(const Record& o) const { return key == o.key && value == o.value; }
};

std::vector<Record> random_records(std::size_t n, std::uint64_t keys) {
    std::mt19937_64 random(n);
    std::vector<Record> r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = {random() % keys, static_cast<std::uint32_t>(i), 0};
    return r;
}

// The same order at every budget, from everything in memory to a budget
// that holds a few hundred records (hundreds of runs, merged in passes),
// on one thread or several; the budget is all given back at the end and no
// file is left with a name.
TEST(ExternalSort, SameOrderAtEveryBudget) {
    ScratchDir dir;
    const std::vector<Record> input = random_records(200000, 5000);
    std::vector<Record> expected = input;
    std::sort(expected.begin(), expected.end());
    struct Case {
        std::size_t budget;
        unsigned threads;
        bool spills;
    };
    for (const Case c : {Case{Workspace().memory.limit(), 1, false}, Case{64u << 20, 2, false}, Case{1u << 20, 2, true},
                         Case{64u << 10, 1, true}, Case{16u << 10, 3, true}}) {
        SCOPED_TRACE(c.budget);
        Workspace space(c.budget, dir.path());
        {
            ExternalSorter<Record> sorter(space, c.threads);
            for (const Record& r : input) sorter.push(r);
            EXPECT_EQ(sorter.runs() > 0, c.spills);
            if (c.spills) {  // runs about the size of the budget
                EXPECT_GE(sorter.runs(), input.size() * sizeof(Record) / c.budget / 2);
            }
            sorter.finish();
            std::vector<Record> got;
            for (Record r; sorter.next(r);) got.push_back(r);
            EXPECT_TRUE(got == expected);
            EXPECT_EQ(dir.entries(), 0u);
            if (c.spills) {
                EXPECT_GE(space.temp.written(), input.size() * sizeof(Record));
            } else {
                EXPECT_EQ(space.temp.written(), 0u);
            }
        }
        EXPECT_EQ(space.memory.used(), 0u);
    }
    // Nothing pushed: nothing read back.
    Workspace space(4096, dir.path());
    ExternalSorter<Record> empty(space);
    empty.finish();
    Record r;
    EXPECT_FALSE(empty.next(r));
}

// Records in parts (here, ranges of keys) read back a part to a thread, at
// once, give each part's records in order, the same at every budget; with
// more runs than the budget can give every reader buffers, fewer read at
// once, and what is read stays within the budget.
TEST(ExternalSort, PartsReadOnThreads) {
    ScratchDir dir;
    const std::vector<Record> input = random_records(200000, 5000);
    constexpr std::size_t PARTS = 7;
    auto part_of = [](const Record& r) { return static_cast<std::size_t>(r.key * PARTS / 5000); };
    std::vector<std::vector<Record>> expected(PARTS);
    for (const Record& r : input) expected[part_of(r)].push_back(r);
    for (auto& part : expected) std::sort(part.begin(), part.end());
    for (const std::size_t budget : {std::size_t{64} << 20, std::size_t{1} << 20, std::size_t{64} << 10}) {
        SCOPED_TRACE(budget);
        Workspace space(budget, dir.path());
        ExternalSorter<Record> sorter(space, 3);
        sorter.set_parts(PARTS, part_of);
        for (const Record& r : input) sorter.push(r);
        sorter.finish_parts(4);
        const unsigned readers = sorter.readers();
        EXPECT_GE(readers, 1u);
        EXPECT_LE(readers, 4u);
        std::vector<std::vector<Record>> got(PARTS);
        std::vector<std::thread> threads;
        for (unsigned slot = 0; slot < readers; ++slot) {
            threads.emplace_back([&, slot] {
                for (std::size_t p = slot; p < PARTS; p += readers) {
                    auto part = sorter.read_part(p, slot);
                    for (Record r; part.next(r);) got[p].push_back(r);
                }
            });
        }
        for (auto& t : threads) t.join();
        for (std::size_t p = 0; p < PARTS; ++p) EXPECT_TRUE(got[p] == expected[p]) << p;
        EXPECT_LE(space.memory.peak(), budget) << sorter.runs() << " runs, " << readers << " readers";
        sorter.release();
        EXPECT_EQ(space.memory.used(), 0u);
    }
}

// The spool answers reads from memory, then from its file and write buffer
// alike once the budget is spent; what it held goes back to the budget.
TEST(Spool, ReadsBackAcrossTheMoveToDisk) {
    ScratchDir dir;
    Workspace space(256u << 10, dir.path());
    vorn::dedup::Spool spool(space.memory, space.temp);
    std::vector<std::uint32_t> written;
    for (std::uint32_t i = 0; i < 200000; ++i) {
        spool.append(&i, sizeof i);
        written.push_back(i);
        if (i == 1000) {
            EXPECT_FALSE(spool.spilled());
            ASSERT_NE(spool.view(4 * 7), nullptr);
            EXPECT_EQ(*reinterpret_cast<const std::uint32_t*>(spool.view(4 * 7)), 7u);
        }
    }
    EXPECT_TRUE(spool.spilled());
    EXPECT_EQ(spool.view(0), nullptr);
    EXPECT_LT(space.memory.used(), 64u << 10);
    EXPECT_EQ(spool.size(), written.size() * 4);
    std::mt19937 random(1);
    for (int k = 0; k < 1000; ++k) {  // some reads straddle the file and the buffer
        const std::size_t at = random() % (written.size() - 100), n = 1 + random() % 100;
        std::vector<std::uint32_t> got(n);
        spool.read(at * 4, got.data(), n * 4);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), written.begin() + static_cast<std::ptrdiff_t>(at))) << at;
    }
}

// A directory that cannot take files is named in the error.
TEST(TempFile, UnusableDirectoryIsNamed) {
    for (const std::string dir : {"/nonexistent/vorn", "/proc/self"}) {
        vorn::dedup::TempSpace space(dir);
        try {
            space.check();
            ADD_FAILURE() << dir << " accepted";
        } catch (const SpillError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(dir + ": cannot create a temporary file: ", 0), 0u) << e.what();
        }
    }
}

TEST(MemoryBudget, TakesOnlyWhatIsThere) {
    vorn::dedup::MemoryBudget budget(100);
    EXPECT_TRUE(budget.take(60));
    EXPECT_FALSE(budget.take(41));
    EXPECT_TRUE(budget.take(40));
    EXPECT_EQ(budget.room(), 0u);
    budget.force(10);  // past the limit: room stays 0, nothing more is taken
    EXPECT_FALSE(budget.take(1));
    budget.give(110);
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.peak(), 110u);
    vorn::dedup::Buffer buffer(budget);
    EXPECT_FALSE(buffer.grow(1 << 20));
    EXPECT_EQ(buffer.capacity(), 0u);
}

// What one search over the corpus below finds: ids repeated, and per
// cluster its members and pairs.
struct Outcome {
    std::vector<unsigned> repeated;
    std::vector<std::vector<unsigned>> members;
    std::vector<std::vector<std::tuple<unsigned, unsigned, unsigned>>> pairs;
    vorn::dedup::SearchCounts counts;
    std::uint64_t spilled = 0;
};

// 3,000 documents: random ones, copies of earlier ones with a tenth of
// their lanes changed, exact copies, 40 pairwise-similar pages (a bucket
// verified in place), 30 pages equal in one band and unrelated otherwise,
// and ids used twice.
std::vector<vorn::dedup::Signature> corpus() {
    std::mt19937_64 random(2024);
    std::vector<vorn::dedup::Signature> docs(3000);
    auto fresh = [&](vorn::dedup::Signature& s) {
        for (auto& lane : s) lane = random();
    };
    auto copy = [&](vorn::dedup::Signature& s, const vorn::dedup::Signature& from) {
        s = from;
        for (auto& lane : s) {
            if (random() % 10 == 0) lane = random();
        }
    };
    for (std::size_t i = 0; i < docs.size(); ++i) {
        fresh(docs[i]);
        if (i >= 100 && i % 7 == 0) copy(docs[i], docs[random() % i]);
    }
    for (std::size_t i = 1; i < 40; ++i) copy(docs[1000 + i], docs[1000]);
    for (std::size_t i = 2000; i < 2030; ++i) std::copy_n(docs[1999].begin(), 4, docs[i].begin());
    for (std::size_t i : {2500u, 2600u, 2700u, 2800u, 2900u}) docs[i] = docs[i - 1];
    return docs;
}

Outcome search(const std::vector<vorn::dedup::Signature>& docs, std::size_t budget, unsigned threads,
               bool clusters_only, const std::string& dir) {
    Workspace space(budget, dir);
    vorn::dedup::DocumentTable table(&space);
    vorn::dedup::Clusters clusters(0, &space.memory);
    vorn::dedup::PairList pairs(&space);
    auto s = vorn::dedup::make_search({0.65, vorn::dedup::choose_banding(0.65), threads}, &space);
    for (std::size_t i = 0; i < docs.size(); ++i) {
        vorn::dedup::Record r;
        r.id = "doc " + std::to_string(i % 1500 == 1499 ? 7 : i);  // 1499 and 2999 repeat 7
        const auto d = table.add(r);
        clusters.add_documents(1);
        s->add(d, docs[i]);
    }
    Outcome o;
    table.settle_names([&](vorn::dedup::DocNumber d, const std::string&) {
        o.repeated.push_back(d);
        s->exclude(d);
    });
    o.counts = s->run(
        [&](std::span<const vorn::dedup::Pair> batch) {
            for (const auto& p : batch) clusters.join(p.a, p.b);
            if (!clusters_only) pairs.add(batch);
        },
        clusters_only ? &clusters : nullptr);
    clusters.number();
    pairs.group(clusters);
    for (std::uint32_t c = 1; c <= clusters.size(); ++c) {
        const auto m = clusters.members(c);
        o.members.emplace_back(m.begin(), m.end());
        o.pairs.emplace_back();
        for (vorn::dedup::Pair p; pairs.next(c, p);) o.pairs.back().emplace_back(p.a, p.b, p.agree);
        for (auto d : m) EXPECT_EQ(table.id(d), "doc " + std::to_string(d)) << d;
    }
    o.spilled = space.temp.written();
    return o;
}

// The same repeats, clusters and pairs whether everything fits in memory or
// a budget of 64 KiB sends nearly all of it to disk, on one thread or
// several; with clusters only, the same clusters after fewer verifications.
TEST(SpilledSearch, SameResultsAtEveryBudget) {
    ScratchDir dir;
    const auto docs = corpus();
    const Outcome all = search(docs, Workspace().memory.limit(), 1, false, dir.path());
    EXPECT_EQ(all.spilled, 0u);
    EXPECT_EQ(all.repeated, (std::vector<unsigned>{1499, 2999}));
    EXPECT_EQ(all.counts.identical, 5u);
    const auto flood =
        std::find_if(all.members.begin(), all.members.end(), [](const auto& m) { return m.front() == 1000; });
    ASSERT_NE(flood, all.members.end());
    EXPECT_EQ(flood->size(), 40u);
    EXPECT_EQ(all.pairs[static_cast<std::size_t>(flood - all.members.begin())].size(), 40u * 39 / 2);
    for (const auto& ps : all.pairs) {  // sharing one band is not being similar
        for (const auto& [a, b, agree] : ps) EXPECT_FALSE(a >= 2000 && b < 2030) << a << " " << b;
    }
    EXPECT_GT(all.members.size(), 300u);

    // Every pair, against every pair of documents compared directly: exact
    // copies paired with the first of them only, the others when they agree
    // on all the rows of some band and on enough lanes.
    std::vector<bool> out(docs.size(), false);
    for (unsigned d : all.repeated) out[d] = true;
    std::vector<std::tuple<unsigned, unsigned, unsigned>> expected, found;
    for (unsigned b = 0; b < docs.size(); ++b) {
        for (unsigned a = 0; a < b && !out[b]; ++a) {
            if (!out[a] && docs[a] == docs[b]) {
                expected.emplace_back(a, b, 128);
                out[b] = true;
            }
        }
    }
    for (unsigned a = 0; a < docs.size(); ++a) {
        for (unsigned b = a + 1; b < docs.size(); ++b) {
            if (out[a] || out[b]) continue;
            bool band = false;
            for (unsigned t = 0; t < 32 && !band; ++t)
                band = std::equal(&docs[a][4 * t], &docs[a][4 * t + 4], &docs[b][4 * t]);
            if (!band) continue;
            const unsigned agree = vorn::dedup::agreeing_lanes(docs[a].data(), docs[b].data());
            if (agree >= vorn::dedup::lanes_needed(0.65)) expected.emplace_back(a, b, agree);
        }
    }
    for (const auto& ps : all.pairs) found.insert(found.end(), ps.begin(), ps.end());
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);

    // (In memory on four threads, the workers read the bands' parts too.)
    const std::size_t whole = Workspace().memory.limit();
    for (const auto& [budget, threads] :
         {std::pair{whole, 4u}, std::pair{std::size_t{64} << 10, 3u}, std::pair{std::size_t{256} << 10, 2u}}) {
        SCOPED_TRACE(budget);
        const Outcome spilled = search(docs, budget, threads, false, dir.path());
        if (budget == whole) {
            EXPECT_EQ(spilled.spilled, 0u);
        } else {
            EXPECT_GT(spilled.spilled, docs.size() * 1024);
        }
        EXPECT_EQ(spilled.repeated, all.repeated);
        EXPECT_EQ(spilled.members, all.members);
        EXPECT_EQ(spilled.pairs, all.pairs);
        EXPECT_EQ(spilled.counts.candidates, all.counts.candidates);
        EXPECT_EQ(dir.entries(), 0u);
    }
    const Outcome clusters_only = search(docs, std::size_t{64} << 10, 2, true, dir.path());
    EXPECT_EQ(clusters_only.members, all.members);
    EXPECT_LT(clusters_only.counts.candidates, all.counts.candidates);
    EXPECT_GT(clusters_only.counts.joined, 0u);
    for (const auto& p : clusters_only.pairs) EXPECT_TRUE(p.empty());
}

// Names settled on disk as in memory: shards that each number their
// documents alike (strings in one, numbers in another, two of them
// interleaved), ids repeated within a shard, documents without an id, and
// paths that take a document's FILE:ID or FILE:LINE. Every name left is one
// document's.
TEST(SpilledSearch, SameNamesAtEveryBudget) {
    using vorn::dedup::IdKind;
    std::vector<vorn::dedup::Record> docs;
    std::mt19937 random(5);
    auto shard = [](unsigned i) { return i < 4000 ? 0 : i < 8000 ? 1 + (i / 7) % 2 : 2; };
    for (unsigned i = 0; i < 12000; ++i) {
        vorn::dedup::Record r;
        r.origin = "s" + std::to_string(shard(i)) + ".jsonl";
        r.line = i + 1;
        r.id_kind = shard(i) == 1 ? IdKind::number : IdKind::text;
        r.id = std::to_string(100000 + i % 4000);
        if (i % 97 == 0) r.id_kind = IdKind::line, r.id.clear();
        if (i % 501 == 0) r.id = std::to_string(100000 + random() % 50);  // may repeat one before it
        docs.push_back(r);
    }
    for (const char* path : {"s0.jsonl:100017", "s0.jsonl:98", "plain.txt", "plain.txt"}) {
        vorn::dedup::Record r;
        r.id = path;
        docs.push_back(r);
    }

    ScratchDir dir;
    struct Settled {
        std::vector<std::pair<unsigned, std::string>> repeats;
        std::vector<std::string> names;
        std::uint64_t spilled;
    };
    auto settle = [&](std::size_t budget) {
        Workspace space(budget, dir.path());
        vorn::dedup::DocumentTable table(&space);
        for (const auto& r : docs) table.add(r);
        Settled s;
        table.settle_names([&](vorn::dedup::DocNumber d, const std::string& why) { s.repeats.emplace_back(d, why); });
        for (unsigned d = 0; d < docs.size(); ++d) s.names.push_back(table.id(d));
        s.spilled = space.temp.written();
        return s;
    };
    const Settled all = settle(Workspace().memory.limit());
    const Settled spilled = settle(std::size_t{64} << 10);
    EXPECT_EQ(all.spilled, 0u);
    EXPECT_GT(spilled.spilled, docs.size() * 64);
    EXPECT_EQ(spilled.repeats, all.repeats);
    EXPECT_EQ(spilled.names, all.names);
    EXPECT_EQ(dir.entries(), 0u);

    std::vector<bool> repeat(docs.size());
    for (const auto& [d, why] : all.repeats) repeat[d] = true;
    std::vector<std::string> kept;
    for (unsigned d = 0; d < docs.size(); ++d) {
        if (!repeat[d]) kept.push_back(all.names[d]);
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(std::adjacent_find(kept.begin(), kept.end()), kept.end());
    EXPECT_EQ(all.names[5], "s0.jsonl:100005");
    EXPECT_EQ(all.names[4005], "s" + std::to_string(shard(4005)) + ".jsonl:100005");
    EXPECT_EQ(all.names[17], "s0.jsonl:18");  // its FILE:ID is a path
    EXPECT_EQ(all.names[194], "s0.jsonl:195");
    EXPECT_EQ(all.names[12002], "plain.txt");
    ASSERT_GE(all.repeats.size(), 3u);
    EXPECT_EQ(all.repeats.front(),
              std::make_pair(97u, std::string("\"s0.jsonl:98\" (s0.jsonl line 98): a name another document has")));
    EXPECT_EQ(all.repeats.back(), std::make_pair(12003u, std::string("\"plain.txt\": id seen before")));
    EXPECT_TRUE(std::any_of(all.repeats.begin(), all.repeats.end(), [](const auto& r) {
        return r.second.find("id seen before, on line") != std::string::npos;
    }));
}

// What must stay in memory is refused, not allowed past the budget.
TEST(SpilledSearch, ClustersTooLargeForTheBudgetAreRefused) {
    vorn::dedup::MemoryBudget budget(1 << 20);
    EXPECT_THROW(vorn::dedup::Clusters(1000000, &budget), vorn::dedup::BudgetError);
    EXPECT_NO_THROW(vorn::dedup::Clusters(100000, &budget));
}

}  // namespace
