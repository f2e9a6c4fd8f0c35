// The persistent index through its C++ interface: its tables, its answers
// against the in-memory search over the same documents (across batches,
// segments, merges and removals), its header and damage checks, and its
// writer lock.
#include "vorn/dedup/index/index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "vorn/dedup/formats/stored.h"
#include "vorn/dedup/index/export.h"
#include "vorn/dedup/io/input.h"
#include "vorn/dedup/search/search.h"
#include "dedup/index/table.h"
#include "dedup/io/crc32c.h"

namespace {

namespace fs = std::filesystem;
using vorn::dedup::Index;
using vorn::dedup::IndexDocument;
using vorn::dedup::IndexError;
using vorn::dedup::IndexOutcome;
using vorn::dedup::IndexSettings;
using vorn::dedup::Signature;

// A directory of the test's own, removed at the end.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "vorn-index-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

struct Doc {
    std::string id;
    Signature lanes{};
    bool words = true;
};

// Random documents, a third of them near-duplicates of earlier ones (some
// exact copies, some around the threshold), a few without words.
std::vector<Doc> make_docs(std::size_t n, std::uint64_t seed, const std::string& prefix) {
    std::mt19937_64 rng(seed);
    std::vector<Doc> docs;
    for (std::size_t i = 0; i < n; ++i) {
        Doc d;
        d.id = prefix + std::to_string(i);
        if (i > 0 && rng() % 3 == 0) {
            d.lanes = docs[rng() % i].lanes;
            const std::uint64_t edits = rng() % 4 == 0 ? 0 : rng() % 60;
            for (std::uint64_t e = 0; e < edits; ++e) d.lanes[rng() % d.lanes.size()] = rng();
        } else {
            for (auto& lane : d.lanes) lane = rng();
        }
        d.words = rng() % 50 != 0;
        docs.push_back(d);
    }
    return docs;
}

std::vector<IndexDocument> as_index(const std::vector<Doc>& docs) {
    std::vector<IndexDocument> out;
    for (const Doc& d : docs) out.push_back({d.id, &d.lanes, d.words});
    return out;
}

using Pairs = std::set<std::tuple<std::string, std::string, std::uint32_t>>;  // earlier, later, agreeing lanes

// What the in-memory search pairs among `docs`, in their order, restricted
// to pairs whose later document is at or after `from`.
Pairs search_pairs(const std::vector<Doc>& docs, std::size_t from, const IndexSettings& s) {
    auto search = vorn::dedup::make_search({s.threshold, s.banding, 1});
    std::vector<std::size_t> numbered;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        if (!docs[i].words) continue;
        search->add(static_cast<vorn::dedup::DocNumber>(numbered.size()), docs[i].lanes);
        numbered.push_back(i);
    }
    Pairs pairs;
    search->run([&](std::span<const vorn::dedup::Pair> batch) {
        for (const auto& p : batch) {
            if (numbered[p.b] >= from) pairs.insert({docs[numbered[p.a]].id, docs[numbered[p.b]].id, p.agree});
        }
    });
    return pairs;
}

Pairs index_pairs(const std::vector<Doc>& docs, const std::vector<IndexOutcome>& outcomes) {
    Pairs pairs;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        for (const auto& m : outcomes[i].matches) pairs.insert({m.id, docs[i].id, m.agree});
    }
    return pairs;
}

std::vector<Doc> concat(std::vector<Doc> a, const std::vector<Doc>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

IndexError::Kind error_kind(const std::function<void()>& f) {
    try {
        f();
    } catch (const IndexError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no IndexError";
    return IndexError::Kind::usage;
}

// Tables from empty to three levels, with runs of one key that cross block
// boundaries, looked up key by key and in dense sorted runs.
TEST(DedupIndexTable, FindsEveryEntryOfEveryKey) {
    TempDir dir;
    const std::uint64_t leaf = vorn::dedup::LEAF_ENTRIES;
    for (std::uint64_t entries : {std::uint64_t{0}, std::uint64_t{1}, leaf, leaf + 1, leaf * 520 + 7}) {
        SCOPED_TRACE(entries);
        std::mt19937_64 rng(entries);
        std::vector<std::pair<std::uint64_t, std::uint32_t>> all;
        for (std::uint64_t i = 0; i < entries; ++i) {
            // Every 1000th key repeated over more than a block.
            const std::uint64_t key = i % 1000 < 400 ? (rng() | 1) : 1000 * (i / 1000) * 2;
            all.emplace_back(key, static_cast<std::uint32_t>(i));
        }
        std::sort(all.begin(), all.end());
        const std::string path = dir / ("t" + std::to_string(entries));
        vorn::dedup::TableDesc desc;
        {
            auto f = vorn::dedup::IndexFile::create(path);
            vorn::dedup::TableWriter w(f, 4096);
            for (const auto& [k, v] : all) w.add(k, v);
            desc = w.finish();
        }
        EXPECT_EQ(fs::file_size(path), entries == 0 ? 0 : 4096 + vorn::dedup::table_bytes(entries));
        auto f = vorn::dedup::IndexFile::open_read(path);
        vorn::dedup::TableReader t(f, desc, entries, "test table");
        std::multimap<std::uint64_t, std::uint32_t> expected(all.begin(), all.end());
        std::vector<std::uint64_t> keys;
        for (std::size_t i = 0; i < all.size(); i += 97) keys.push_back(all[i].first);
        keys.push_back(0);
        keys.push_back(~std::uint64_t{0});
        for (std::size_t i = 0; i < 50; ++i) keys.push_back(rng());
        std::sort(keys.begin(), keys.end());
        for (bool dense : {false, true}) {
            std::vector<std::uint64_t> asked = keys;
            // A run dense enough to be read in order: every key of the
            // table, and the sample's keys once more.
            if (dense) {
                for (const auto& e : all) asked.push_back(e.first);
                std::sort(asked.begin(), asked.end());
                asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
                asked.insert(asked.end(), keys.begin(), keys.end());
                std::sort(asked.begin(), asked.end());
            }
            std::map<std::size_t, std::vector<std::uint32_t>> got;
            t.lookup(asked, [&](std::size_t i, std::uint32_t v) { got[i].push_back(v); });
            for (std::size_t i = 0; i < asked.size(); ++i) {
                std::vector<std::uint32_t> want;
                for (auto [lo, hi] = expected.equal_range(asked[i]); lo != hi; ++lo) want.push_back(lo->second);
                ASSERT_EQ(got[i], want) << "key " << asked[i] << (dense ? " (dense)" : "");
            }
        }
        auto scan = t.scan();
        std::uint64_t k = 0;
        std::uint32_t v = 0;
        std::size_t n = 0;
        while (scan.next(k, v)) {
            ASSERT_EQ(std::make_pair(k, v), all[n]);
            ++n;
        }
        EXPECT_EQ(n, entries);
    }
}

// Batches of different sizes (with memory for 256 documents, the larger
// ones become segments while they are added; the small ones merge): each
// batch's matches are the search's pairs whose later document is in the
// batch; a query after them and after removals answers as the search over
// what is left.
TEST(DedupIndex, AnswersAsTheSearchOverTheSameDocuments) {
    TempDir dir;
    IndexSettings settings;
    settings.banding = vorn::dedup::choose_banding(settings.threshold);
    Index::create(dir / "ix", settings);
    const vorn::dedup::IndexOptions small{{}, false, 256 * 2048};
    const std::vector<std::size_t> sizes = {1500, 100, 600, 100, 100, 100, 900};
    std::vector<Doc> stored;
    std::vector<std::size_t> starts;
    for (std::size_t b = 0; b < sizes.size(); ++b) {
        std::vector<Doc> batch = make_docs(sizes[b], b + 1, "b" + std::to_string(b) + "-");
        // Copies of stored documents too.
        for (std::size_t i = 0; i < batch.size() && !stored.empty(); i += 7)
            batch[i].lanes = stored[i % stored.size()].lanes;
        starts.push_back(stored.size());
        stored.insert(stored.end(), batch.begin(), batch.end());
    }
    starts.push_back(stored.size());
    // The search's pairs among a prefix are its pairs over all whose later
    // document is in the prefix: one search gives every batch's answer.
    const Pairs everything = search_pairs(stored, 0, settings);
    for (std::size_t b = 0; b < sizes.size(); ++b) {
        SCOPED_TRACE(b);
        const std::vector<Doc> batch(stored.begin() + static_cast<std::ptrdiff_t>(starts[b]),
                                     stored.begin() + static_cast<std::ptrdiff_t>(starts[b + 1]));
        Index index = Index::open(dir / "ix", Index::Access::write, small);
        auto outcomes = index.add(as_index(batch));
        index.commit();
        for (const IndexOutcome& o : outcomes) {
            EXPECT_TRUE(o.status == IndexOutcome::Status::compared || o.status == IndexOutcome::Status::without_words);
            EXPECT_EQ(o.unlisted, 0u);
        }
        Pairs expected;
        for (const auto& p : everything) {
            if (std::get<1>(p).rfind("b" + std::to_string(b) + "-", 0) == 0) expected.insert(p);
        }
        EXPECT_EQ(index_pairs(batch, outcomes), expected);
        for (const IndexOutcome& o : outcomes) {
            for (const auto& m : o.matches) EXPECT_EQ(m.stored, m.id.rfind("b" + std::to_string(b) + "-", 0) != 0);
        }
        EXPECT_EQ(index.stats().documents, starts[b + 1]);
    }
    // A query too large for memory: its own segments are files without
    // names in the temporary directory, open until the query is discarded,
    // so that not even a killed query leaves them behind.
    fs::create_directory(dir / "tmp");
    Index reader = Index::open(dir / "ix", Index::Access::read, {dir / "tmp", false, small.memory});
    EXPECT_LE(reader.stats().segments, 8u);
    std::vector<Doc> probe = make_docs(1000, 99, "q-");
    for (std::size_t i = 0; i < probe.size(); i += 3) probe[i].lanes = stored[(i * 31) % stored.size()].lanes;
    const Pairs before = search_pairs(concat(stored, probe), stored.size(), settings);
    auto open_in_tmp = [&] {
        std::size_t n = 0;
        for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            n += fs::read_symlink(fd.path(), ec).string().rfind(dir / "tmp/", 0) == 0;
        }
        return n;
    };
    EXPECT_EQ(index_pairs(probe, reader.query(as_index(probe))), before);
    EXPECT_GT(open_in_tmp(), 0u);
    EXPECT_TRUE(fs::is_empty(dir.path / "tmp"));
    reader.discard();
    EXPECT_EQ(open_in_tmp(), 0u);

    // Remove documents, among them first copies of identical signatures
    // (their copies take their place) and a whole batch.
    std::map<std::string, std::vector<std::size_t>> same_lanes;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        std::string key(reinterpret_cast<const char*>(stored[i].lanes.data()), 8 * stored[i].lanes.size());
        same_lanes[key].push_back(i);
    }
    std::set<std::size_t> doomed;
    for (const auto& [key, members] : same_lanes) {
        if (members.size() > 1 && doomed.size() < 500) doomed.insert(members[0]);
    }
    for (std::size_t i = 0; i < stored.size(); i += 5) doomed.insert(i);
    for (std::size_t i = starts[1]; i < starts[2]; ++i) doomed.insert(i);  // a whole batch
    std::vector<std::string> ids;
    std::vector<Doc> left;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (doomed.count(i) != 0) {
            ids.push_back(stored[i].id);
        } else {
            left.push_back(stored[i]);
        }
    }
    {
        Index writer = Index::open(dir / "ix", Index::Access::write, small);
        writer.remove(ids);
        EXPECT_EQ(writer.stats().documents, left.size());
    }
    // The reader opened before the removal still answers as before it.
    EXPECT_EQ(index_pairs(probe, reader.query(as_index(probe))), before);
    reader.discard();
    Index after = Index::open(dir / "ix", Index::Access::read);
    EXPECT_EQ(index_pairs(probe, after.query(as_index(probe))),
              search_pairs(concat(left, probe), left.size(), settings));
}

// A flood: hundreds of stored documents all near-duplicates of each other
// but none identical. Each new one lists its few best matches (the most
// similar, then the oldest) and counts the rest, whether they come from
// segments or from the batch in memory, with candidates dealt with a few
// at a time: none counted twice, none lost.
TEST(DedupIndex, AFloodOfNearDuplicatesListsTheBestAndCountsTheRest) {
    TempDir dir;
    IndexSettings settings;
    settings.banding = vorn::dedup::choose_banding(settings.threshold);
    Index::create(dir / "ix", settings);
    std::mt19937_64 rng(11);
    Signature base{};
    for (auto& lane : base) lane = rng();
    std::vector<Doc> docs;
    for (std::size_t i = 0; i < 330; ++i) {
        Doc d;
        d.id = "page" + std::to_string(i);
        d.lanes = base;
        for (std::size_t e = 0, edits = 4 + rng() % 12; e < edits; ++e) d.lanes[rng() % d.lanes.size()] = rng();
        docs.push_back(d);
    }
    vorn::dedup::IndexOptions options{{}, false, 64 * 2048, 5};
    options.candidates = 1000;
    for (std::size_t from : {0, 100}) {
        Index index = Index::open(dir / "ix", Index::Access::write, options);
        index.add(as_index(std::vector<Doc>(docs.begin() + static_cast<std::ptrdiff_t>(from),
                                            docs.begin() + static_cast<std::ptrdiff_t>(from + 100))));
        index.commit();
    }
    Index reader = Index::open(dir / "ix", Index::Access::read, options);
    const std::vector<Doc> asked(docs.begin() + 200, docs.end());
    const std::vector<IndexOutcome> outcomes = reader.query(as_index(asked));
    // What the search finds among all of them, by the later document.
    std::map<std::string, std::vector<std::pair<std::uint32_t, std::size_t>>> found;  // agree, earlier's place
    std::map<std::string, std::size_t> place;
    for (std::size_t i = 0; i < docs.size(); ++i) place[docs[i].id] = i;
    for (const auto& [earlier, later, agree] : search_pairs(docs, 200, settings)) {
        found[later].emplace_back(agree, place[earlier]);
    }
    std::size_t unlisted = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        SCOPED_TRACE(asked[i].id);
        auto all = found[asked[i].id];
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        std::vector<std::pair<std::size_t, std::uint32_t>> best;  // oldest first
        for (std::size_t k = 0; k < all.size() && k < 5; ++k) best.emplace_back(all[k].second, all[k].first);
        std::sort(best.begin(), best.end());
        std::vector<std::pair<std::size_t, std::uint32_t>> listed;
        for (const auto& m : outcomes[i].matches) listed.emplace_back(place[m.id], m.agree);
        EXPECT_EQ(listed, best);
        EXPECT_EQ(outcomes[i].unlisted, all.size() - best.size());
        unlisted += outcomes[i].unlisted;
    }
    EXPECT_GT(unlisted, 100 * 130u);  // a flood indeed
}

TEST(DedupIndex, RepeatedIdsAreRefusedAndUnknownIdsRemoveNothing) {
    TempDir dir;
    Index::create(dir / "ix", {});
    std::vector<Doc> docs = make_docs(10, 1, "d");
    {
        Index index = Index::open(dir / "ix", Index::Access::write);
        index.add(as_index(docs));
        index.commit();
    }
    Index index = Index::open(dir / "ix", Index::Access::write);
    std::vector<Doc> again = make_docs(3, 2, "new");
    again[1].id = "d4";    // stored
    again[2].id = "new0";  // earlier in the batch
    auto outcomes = index.add(as_index(again));
    EXPECT_EQ(outcomes[0].status, IndexOutcome::Status::compared);
    EXPECT_EQ(outcomes[1].status, IndexOutcome::Status::id_stored);
    EXPECT_EQ(outcomes[2].status, IndexOutcome::Status::id_repeated);
    index.commit();
    EXPECT_EQ(index.stats().documents, 11u);

    const std::uint64_t generation = index.stats().generation;
    const std::vector<std::string> ids = {"d1", "nope", "d2", "also-nope"};
    try {
        index.remove(ids);
        FAIL() << "unknown ids removed";
    } catch (const vorn::dedup::UnknownIds& e) {
        EXPECT_EQ(e.ids(), (std::vector<std::string>{"also-nope", "nope"}));
        EXPECT_NE(std::string(e.what()).find("\"nope\""), std::string::npos) << e.what();
    }
    EXPECT_EQ(index.stats().generation, generation);
    EXPECT_EQ(Index::open(dir / "ix", Index::Access::read).stats().documents, 11u);
    // A removed id may be added again.
    index.remove(std::vector<std::string>{"d1", "d2", "d1"});
    EXPECT_EQ(index.stats().documents, 9u);
    EXPECT_EQ(index.add(as_index({docs[1]}))[0].status, IndexOutcome::Status::compared);
    index.commit();
    EXPECT_EQ(index.stats().documents, 10u);
}

TEST(DedupIndex, OneWriterAtATimeWhileReadersRead) {
    TempDir dir;
    Index::create(dir / "ix", {});
    Index writer = Index::open(dir / "ix", Index::Access::write);
    EXPECT_EQ(error_kind([&] { Index::open(dir / "ix", Index::Access::write); }), IndexError::Kind::busy);
    Index reader = Index::open(dir / "ix", Index::Access::read);
    EXPECT_EQ(error_kind([&] { reader.add({}); }), IndexError::Kind::usage);
    // Three small segments; a reader of them; a fourth, which merges all
    // four and deletes the reader's files: it still reads them.
    const std::vector<Doc> docs = make_docs(400, 3, "d");
    for (std::size_t b = 0; b < 3; ++b) {
        writer.add(as_index(std::vector<Doc>(docs.begin() + b * 100, docs.begin() + b * 100 + 100)));
        EXPECT_EQ(Index::open(dir / "ix", Index::Access::read).stats().documents, b * 100);  // not before the commit
        writer.commit();
    }
    reader = Index::open(dir / "ix", Index::Access::read);
    const Pairs three = index_pairs(docs, reader.query(as_index(docs)));
    reader.discard();
    writer.add(as_index(std::vector<Doc>(docs.begin() + 300, docs.end())));
    writer.commit();
    EXPECT_EQ(writer.stats().segments, 1u);
    EXPECT_EQ(index_pairs(docs, reader.query(as_index(docs))), three);
    EXPECT_EQ(reader.stats().documents, 300u);
    writer = Index::open(dir / "ix", Index::Access::read);  // the lock goes with the writer
    Index::open(dir / "ix", Index::Access::write);
}

// Readers open the index over and over while a writer commits batches and
// merges, deleting the files it replaced: each open succeeds and sees one
// whole state.
TEST(DedupIndex, ReadersOpenWhileFilesAreReplaced) {
    TempDir dir;
    Index::create(dir / "ix", {});
    const std::vector<Doc> docs = make_docs(960, 4, "d");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        Index w = Index::open(dir / "ix", Index::Access::write);
        for (std::size_t b = 0; b < 24; ++b) {
            w.add(as_index(std::vector<Doc>(docs.begin() + b * 40, docs.begin() + b * 40 + 40)));
            w.commit();
        }
        done = true;
    });
    std::size_t opens = 0, last = 0;
    while (!done) {
        try {
            const auto st = Index::open(dir / "ix", Index::Access::read).stats();
            EXPECT_EQ(st.documents % 40, 0u);
            EXPECT_GE(st.documents, last);
            last = st.documents;
            ++opens;
        } catch (const IndexError& e) {
            ADD_FAILURE() << e.what();
            break;
        }
    }
    writer.join();
    EXPECT_GT(opens, 1u);
    EXPECT_EQ(Index::open(dir / "ix", Index::Access::read).stats().documents, 960u);
}

// Rewrites the manifest's lines through `edit`, checksum and all.
void edit_manifest(const std::string& path, const std::function<void(std::string&)>& edit) {
    std::ifstream in(path);
    std::string text, line;
    while (std::getline(in, line)) {
        if (line.rfind("checksum ", 0) == 0) continue;
        edit(line);
        text += line + "\n";
    }
    char crc[32];
    std::snprintf(crc, sizeof crc, "checksum %08x\n", vorn::dedup::crc32c(text.data(), text.size()));
    std::ofstream(path, std::ios::trunc) << text << crc;
}

// Rewrites the manifest's line NAME with another value.
void edit_manifest(const std::string& path, const std::string& name, const std::string& value) {
    edit_manifest(path, [&](std::string& line) {
        if (line.rfind(name + " ", 0) == 0) line = name + " " + value;
    });
}

TEST(DedupIndex, RefusesHeadersItDoesNotUnderstand) {
    TempDir dir;
    Index::create(dir / "ix", {});
    const std::string manifest = dir / "ix/MANIFEST";
    const std::string original = [&] {
        std::ifstream in(manifest);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const struct {
        const char* name;
        const char* value;
        IndexError::Kind kind;
        const char* message;
    } cases[] = {
        {"version", "3", IndexError::Kind::unsupported,
         "index format version 3; this vorn-text reads versions 1 and 2"},
        // Version 2 is that of segmented texts, which says by which transform.
        {"version", "2", IndexError::Kind::damaged, "expected segment-version"},
        {"fingerprint-format", "9", IndexError::Kind::unsupported, "fingerprints of format 9"},
        {"lanes", "64", IndexError::Kind::unsupported, "64 lanes"},
        {"shingle-words", "5", IndexError::Kind::unsupported, "5-word shingles"},
        {"bands", "64", IndexError::Kind::unsupported, "64 bands of 4 rows"},
        {"threshold", "1.5", IndexError::Kind::unsupported, "threshold"},
        {"next-file", "x", IndexError::Kind::damaged, "bad number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        edit_manifest(manifest, c.name, c.value);
        for (auto access : {Index::Access::read, Index::Access::write}) {
            try {
                Index::open(dir / "ix", access);
                ADD_FAILURE() << "opened";
            } catch (const IndexError& e) {
                EXPECT_EQ(e.kind(), c.kind);
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        }
        std::ofstream(manifest, std::ios::trunc) << original;
    }
    // An index of segmented texts keeps the transform's version, and one of
    // another version is refused.
    Index::create(dir / "segmented", {0.5, {}, 7});
    EXPECT_EQ(Index::open(dir / "segmented", Index::Access::read).settings().segment, 1u);
    EXPECT_EQ(Index::open(dir / "ix", Index::Access::read).settings().segment, 0u);
    edit_manifest(dir / "segmented/MANIFEST", "segment-version", "2");
    try {
        Index::open(dir / "segmented", Index::Access::read);
        ADD_FAILURE() << "opened";
    } catch (const IndexError& e) {
        EXPECT_EQ(e.kind(), IndexError::Kind::unsupported);
        EXPECT_NE(std::string(e.what()).find("segmented by transform version 2; this vorn-text segments by version 1"),
                  std::string::npos)
            << e.what();
    }
    // Not an index at all.
    EXPECT_EQ(error_kind([&] { Index::open(dir / "missing", Index::Access::read); }), IndexError::Kind::read);
    fs::create_directory(dir / "empty");
    EXPECT_EQ(error_kind([&] { Index::open(dir / "empty", Index::Access::read); }), IndexError::Kind::usage);
    EXPECT_EQ(error_kind([&] { Index::create(dir / "ix", {}); }), IndexError::Kind::usage);
}

// Bytes of every file flipped, the files cut and removed: opening or
// querying fails with a damage error, or (a byte no read depends on, such as
// padding) answers exactly as before. Never a crash, never another answer.
TEST(DedupIndex, DamageIsAnErrorNeverAWrongAnswer) {
    TempDir dir;
    IndexSettings settings;
    settings.threshold = 0.5;
    settings.banding = {2, 2};  // few tables: small files
    Index::create(dir / "ix", settings);
    std::vector<Doc> docs = make_docs(60, 5, "d");
    {
        Index index = Index::open(dir / "ix", Index::Access::write);
        index.add(as_index(std::vector<Doc>(docs.begin(), docs.begin() + 40)));
        index.commit();
        index.add(as_index(std::vector<Doc>(docs.begin() + 40, docs.end())));
        index.commit();
        index.remove(std::vector<std::string>{"d3", "d41"});
    }
    // The stored documents themselves (every record read to find copies)
    // and edited copies of them (every band table read).
    std::vector<Doc> probe = docs;
    for (Doc d : docs) {
        d.id += "'";
        for (std::size_t l = 0; l < 20; ++l) d.lanes[l * 5] ^= 1;
        probe.push_back(d);
    }
    vorn::dedup::IndexOptions options;  // read, then read through mappings
    auto answer = [&] {
        Index index = Index::open(dir / "ix", Index::Access::read, options);
        return index_pairs(probe, index.query(as_index(probe)));
    };
    const Pairs expected = answer();
    ASSERT_GT(expected.size(), 60u);

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir.path / "ix")) {
        if (e.path().filename() != "LOCK") files.push_back(e.path());
    }
    ASSERT_EQ(files.size(), 5u);  // manifest, two segments, two deletes files
    std::size_t tried = 0, refused = 0;
    for (const bool mapped : {false, true}) {
        options.map_files = mapped;
        for (const fs::path& file : files) {
            SCOPED_TRACE(mapped ? "mapped" : "read");
            const auto size = static_cast<std::size_t>(fs::file_size(file));
            std::string bytes(size, '\0');
            std::ifstream(file, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
            auto check = [&](const std::string& what) {
                ++tried;
                try {
                    EXPECT_EQ(answer(), expected) << file << " " << what;
                } catch (const IndexError& e) {
                    ++refused;
                    EXPECT_TRUE(e.kind() == IndexError::Kind::damaged || e.kind() == IndexError::Kind::usage ||
                                e.kind() == IndexError::Kind::unsupported)
                        << e.what();
                    // Each names the file and says what would help.
                    EXPECT_EQ(std::string(e.what()).rfind(e.where() + ": ", 0), 0u) << e.what();
                    if (e.kind() == IndexError::Kind::damaged) {
                        EXPECT_NE(std::string(e.what()).find("restore the index from a copy"), std::string::npos)
                            << e.what();
                    }
                }
            };
            // Bytes flipped in place (a rewritten file would be flushed to disk).
            std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
            auto put = [&](std::size_t at, char c) {
                f.seekp(static_cast<std::streamoff>(at));
                f.put(c);
                f.flush();
            };
            for (std::size_t at = 0, step = std::max<std::size_t>(1, size / 200); at < size; at += step) {
                put(at, static_cast<char>(bytes[at] ^ (1 << (at % 8))));
                check("flip at " + std::to_string(at));
                put(at, bytes[at]);
                if (HasFailure()) return;
            }
            f.close();
            for (std::size_t cut : {std::size_t{0}, size / 2, size - 1}) {
                fs::resize_file(file, cut);
                check("cut at " + std::to_string(cut));
                std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
            }
            fs::rename(file, dir / "aside");
            EXPECT_ANY_THROW(answer()) << "without " << file;
            fs::rename(dir / "aside", file);
        }
    }
    // Nearly every flip is caught; the others fall on bytes nothing reads.
    EXPECT_GT(refused * 10, tried * 9) << refused << " of " << tried;
    EXPECT_EQ(answer(), expected);
}

// Someone removes LOCK while a writer works (taking it for a stale lock's),
// and a second writer takes a new one and commits its batch. The first,
// whether its batch is still in memory or partly written as a segment
// already, stops at its next write: it neither deletes the second's files
// nor names them in its manifest. The index holds the second's batch and
// takes the next writer.
TEST(DedupIndex, AWriterWhoseLockFileWasRemovedStopsAndDestroysNothing) {
    for (std::size_t first_docs : {std::size_t{50}, std::size_t{300}}) {  // in memory; a segment written
        SCOPED_TRACE(first_docs);
        TempDir dir;
        Index::create(dir / "ix", {});
        const vorn::dedup::IndexOptions small{{}, false, 256 * 2048};
        const std::vector<Doc> a = make_docs(first_docs, 7, "a"), b = make_docs(40, 8, "b");
        Index first = Index::open(dir / "ix", Index::Access::write, small);
        first.add(as_index(a));
        fs::remove(dir / "ix/LOCK");
        {
            Index second = Index::open(dir / "ix", Index::Access::write, small);
            second.add(as_index(b));
            second.commit();
        }
        try {
            first.commit();
            ADD_FAILURE() << "the first writer committed";
        } catch (const IndexError& e) {
            EXPECT_EQ(e.kind(), IndexError::Kind::busy) << e.what();
            EXPECT_NE(std::string(e.what()).find("another writer may be at work"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("lock file was removed"), std::string::npos) << e.what();
        }
        try {
            Index reader = Index::open(dir / "ix", Index::Access::read);
            EXPECT_EQ(reader.stats().documents, b.size());
            reader.query(as_index(b));
            Index next = Index::open(dir / "ix", Index::Access::write);
            next.add(as_index(make_docs(5, 9, "c")));
            next.commit();
            EXPECT_EQ(next.stats().documents, b.size() + 5);
        } catch (const IndexError& e) {
            ADD_FAILURE() << "the index is lost: " << e.what();
        }
    }
}

// A new index at `path` of these batches, each committed in turn.
void make_index(const std::string& path, const std::vector<std::vector<Doc>>& batches) {
    Index::create(path, {});
    Index index = Index::open(path, Index::Access::write);
    for (const auto& batch : batches) {
        index.add(as_index(batch));
        index.commit();
    }
}

// A segment read through a mapping, cut short by another process while
// the index is open: the reads of what was cut are damage, named, as they
// are without a mapping, and the process goes on; later reads too. A
// SIGBUS of anything else still ends the process.
TEST(DedupIndex, AMappedFileCutWhileOpenIsDamage) {
    TempDir dir;
    const std::vector<Doc> docs = make_docs(3000, 7, "d");
    make_index(dir / "ix", {docs});
    vorn::dedup::IndexOptions options;
    options.map_files = true;
    Index reader = Index::open(dir / "ix", Index::Access::read, options);
    ASSERT_FALSE(index_pairs(docs, reader.query(as_index(docs))).empty());
    std::vector<fs::path> segments;
    for (const auto& e : fs::directory_iterator(dir.path / "ix")) {
        if (e.path().filename().string().rfind("seg-", 0) == 0) segments.push_back(e.path());
    }
    ASSERT_EQ(segments.size(), 1u);
    ASSERT_EQ(::truncate(segments[0].c_str(), static_cast<off_t>(fs::file_size(segments[0]) / 2)), 0);
    for (int again = 0; again < 2; ++again) {
        try {
            reader.query(as_index(docs));
            ADD_FAILURE() << "a query of a cut segment answered";
        } catch (const IndexError& e) {
            EXPECT_EQ(e.kind(), IndexError::Kind::damaged) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(segments[0].string() + ": damaged: ", 0), 0u) << e.what();
        }
    }
    // Ended by the signal, or by the handler before ours (a sanitizer's).
    const auto ended = [](int status) {
        return WIFSIGNALED(status) ? WTERMSIG(status) == SIGBUS || WTERMSIG(status) == SIGABRT
                                   : WIFEXITED(status) && WEXITSTATUS(status) != 0;
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::raise(SIGBUS), ended, "");
    EXPECT_EXIT(
        {
            const std::string path = dir / "other";
            std::ofstream(path) << std::string(8192, 'x');
            const int fd = ::open(path.c_str(), O_RDONLY);
            auto* p = static_cast<volatile char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
            fs::resize_file(path, 0);
            std::printf("%d\n", p[4096]);
        },
        ended, "");
}

// A manifest whose checksum was recomputed after it was changed is checked
// against its segments' headers: the documents it counts in each, and its
// next sequence number (below one a segment holds, stored documents would
// pass for the batch's own and new ones share their numbers).
TEST(DedupIndex, TheManifestIsCheckedAgainstTheSegmentHeaders) {
    TempDir dir;
    make_index(dir / "ix", {make_docs(30, 10, "d"), make_docs(20, 11, "e")});
    const std::string manifest = dir / "ix/MANIFEST";
    const std::string original = [&] {
        std::ifstream in(manifest);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    ASSERT_NE(original.find("next-sequence 50\n"), std::string::npos) << original;
    auto documents = [](const char* segment, const char* from, const char* to) {
        return [=](std::string& line) {
            if (line.rfind(std::string("segment ") + segment + " documents " + from + " ", 0) != 0) return;
            line.replace(line.find(" documents ") + 11, std::strlen(from), to);
        };
    };
    auto next_sequence = [](const char* to) {
        return [=](std::string& line) {
            if (line.rfind("next-sequence ", 0) == 0) line = std::string("next-sequence ") + to;
        };
    };
    const struct {
        const char* what;
        std::function<void(std::string&)> edit;
        const char* message;
    } cases[] = {
        {"more documents than the segment holds", documents("1", "30", "31"),
         "seg-00000001 holds 30 documents where the manifest records 31"},
        {"fewer", documents("2", "20", "19"), "seg-00000002 holds 20 documents where the manifest records 19"},
        {"the next sequence set back by one", next_sequence("49"), "next-sequence 49"},
        {"the next sequence set back to 0", next_sequence("0"), "next-sequence 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        edit_manifest(manifest, c.edit);
        for (auto access : {Index::Access::read, Index::Access::write}) {
            try {
                Index::open(dir / "ix", access);
                ADD_FAILURE() << "opened";
            } catch (const IndexError& e) {
                EXPECT_EQ(e.kind(), IndexError::Kind::damaged) << e.what();
                EXPECT_EQ(e.where(), manifest);
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("restore the index from a copy"), std::string::npos) << e.what();
            }
        }
        std::ofstream(manifest, std::ios::trunc) << original;
    }
    EXPECT_EQ(Index::open(dir / "ix", Index::Access::read).stats().documents, 50u);
}

// Calls `f`, which must not wait on the FIFO at `fifo`: if it does, the
// FIFO is opened for writing and closed, so that `f` returns, and the wait
// is a failure.
std::string without_waiting(const std::string& fifo, const std::function<std::string()>& f) {
    auto result = std::async(std::launch::async, f);
    if (result.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
        ADD_FAILURE() << "waits on " << fifo;
        while (result.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    }
    return result.get();
}

// What stands where the index keeps its own files must be a regular file:
// a FIFO (which an open would wait on for a writer, for ever), a directory,
// or a symbolic link (even to a copy of the right file, as it may lead
// anywhere) is damage that names it, for readers and the writer alike.
TEST(DedupIndex, NonRegularFilesWhereTheIndexKeepsItsOwnAreDamage) {
    TempDir dir;
    make_index(dir / "ix", {make_docs(30, 12, "d")});
    Index::open(dir / "ix", Index::Access::write).remove(std::vector<std::string>{"d3"});
    std::vector<std::string> names = {"MANIFEST", "LOCK"};
    for (const auto& e : fs::directory_iterator(dir.path / "ix")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("seg-", 0) == 0 || name.rfind("del-", 0) == 0) names.push_back(name);
    }
    ASSERT_EQ(names.size(), 4u);
    for (const std::string& name : names) {
        const std::string path = dir / ("ix/" + name);
        fs::rename(path, dir / "aside");
        for (const char* kind : {"FIFO", "directory", "symbolic link"}) {
            SCOPED_TRACE(name + " a " + kind);
            if (kind[0] == 'F') {
                ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            } else if (kind[0] == 'd') {
                fs::create_directory(path);
            } else {
                fs::copy_file(dir / "aside", dir / "copy");
                fs::create_symlink(dir / "copy", path);
            }
            for (auto access : {Index::Access::read, Index::Access::write}) {
                if (name == "LOCK" && access == Index::Access::read) continue;  // readers take no lock
                const std::string got = without_waiting(path, [&] {
                    try {
                        Index::open(dir / "ix", access).stats();
                        return std::string("opened");
                    } catch (const IndexError& e) {
                        return std::string(e.kind() == IndexError::Kind::damaged ? "damaged: " : "other: ") + e.what();
                    }
                });
                EXPECT_EQ(got.rfind("damaged: " + path + ": ", 0), 0u) << got;
                EXPECT_NE(got.find("restore the index from a copy"), std::string::npos) << got;
            }
            fs::remove(path);
            fs::remove(dir / "copy");
        }
        fs::rename(dir / "aside", path);
    }
    EXPECT_EQ(Index::open(dir / "ix", Index::Access::write).stats().documents, 29u);
}

// `create` killed before its manifest's rename leaves LOCK and
// MANIFEST.tmp, which another create takes over. Anything else there, or a
// create at work (holding LOCK), is refused and left as it is.
TEST(DedupIndex, CreateTakesOverOnlyItsOwnLeftovers) {
    TempDir dir;
    auto make = [&](const std::string& name, const std::vector<std::string>& files) {
        fs::create_directory(dir / name);
        for (const std::string& f : files)
            std::ofstream(dir / (name + "/" + f)) << (f == "LOCK" ? "" : "vorn-text index\n");
        return dir / name;
    };
    auto listing = [](const std::string& d) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
        return names;
    };
    for (const auto& files : {std::vector<std::string>{"LOCK", "MANIFEST.tmp"}, std::vector<std::string>{"LOCK"},
                              std::vector<std::string>{"MANIFEST.tmp"}}) {
        const std::string ix = make("ix" + std::to_string(files.size()) + files[0], files);
        SCOPED_TRACE(ix);
        Index::create(ix, {});
        EXPECT_EQ(listing(ix), (std::set<std::string>{"LOCK", "MANIFEST"}));
        Index index = Index::open(ix, Index::Access::write);
        index.add(as_index(make_docs(3, 13, "d")));
        index.commit();
        EXPECT_EQ(index.stats().documents, 3u);
    }
    const std::string other = make("other", {"LOCK", "MANIFEST.tmp", "notes.txt"});
    EXPECT_EQ(error_kind([&] { Index::create(other, {}); }), IndexError::Kind::usage);
    EXPECT_EQ(listing(other), (std::set<std::string>{"LOCK", "MANIFEST.tmp", "notes.txt"}));
    const std::string busy = make("busy", {"LOCK"});
    const int fd = ::open((busy + "/LOCK").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(error_kind([&] { Index::create(busy, {}); }), IndexError::Kind::busy);
    ::close(fd);
    EXPECT_EQ(listing(busy), (std::set<std::string>{"LOCK"}));
}

}  // namespace

// --- Replacing, removing what may be missing, listing and exporting. -------

// The index worked out by brute force: every document added so far in
// order, removed ones marked. A batch's document is answered as the index
// answers it: a replaced document removed just before it; compared with
// the first (the earliest left) of its identical signatures only, or else
// with every such first sharing a band and agreeing enough.
class Model {
public:
    explicit Model(const IndexSettings& s) : s_(s), needed_(vorn::dedup::lanes_needed(s.threshold)) {}

    void begin() { batch_start_ = entries_.size(); }

    IndexOutcome add(const Doc& d, bool replace, bool check_ids = true) {
        IndexOutcome o;
        if (check_ids) {
            if (Entry* owner = live_with_id(d.id)) {
                if (owner->sequence >= batch_start_ || !replace) {
                    o.status = owner->sequence >= batch_start_ ? IndexOutcome::Status::id_repeated
                                                               : IndexOutcome::Status::id_stored;
                    return o;
                }
                owner->live = false;
                o.replaced = true;
            }
        }
        Entry e{d, entries_.size(), true, std::vector<std::uint64_t>(s_.banding.bands)};
        vorn::dedup::band_keys(d.lanes, s_.banding, e.keys.data());
        if (!d.words) {
            o.status = IndexOutcome::Status::without_words;
        } else if (const Entry* first = first_of(d.lanes)) {
            o.matches.push_back({first->doc.id, vorn::dedup::LANES, first->sequence < batch_start_});
        } else {
            for (const Entry& other : entries_) {
                if (!other.live || !other.doc.words || first_of(other.doc.lanes) != &other) continue;
                bool shared = false;
                for (std::size_t b = 0; b < e.keys.size(); ++b) shared = shared || e.keys[b] == other.keys[b];
                const std::uint32_t agree = vorn::dedup::agreeing_lanes(d.lanes.data(), other.doc.lanes.data());
                if (shared && agree >= needed_)
                    o.matches.push_back({other.doc.id, agree, other.sequence < batch_start_});
            }
        }
        entries_.push_back(std::move(e));
        if (d.words) groups_[key(d.lanes)].push_back(entries_.size() - 1);
        return o;
    }

    void remove(const std::string& id) {
        if (Entry* e = live_with_id(id)) e->live = false;
    }

    // The live documents, in the order they were added.
    std::vector<Doc> live() const {
        std::vector<Doc> out;
        for (const Entry& e : entries_) {
            if (e.live) out.push_back(e.doc);
        }
        return out;
    }

private:
    struct Entry {
        Doc doc;
        std::uint64_t sequence;
        bool live;
        std::vector<std::uint64_t> keys;
    };
    static std::string key(const Signature& lanes) {
        return std::string(reinterpret_cast<const char*>(lanes.data()), 8 * lanes.size());
    }
    Entry* live_with_id(const std::string& id) {
        for (Entry& e : entries_) {
            if (e.live && e.doc.id == id) return &e;
        }
        return nullptr;
    }
    const Entry* first_of(const Signature& lanes) const {
        const auto g = groups_.find(key(lanes));
        if (g == groups_.end()) return nullptr;
        for (std::size_t i : g->second) {
            if (entries_[i].live) return &entries_[i];
        }
        return nullptr;
    }

    IndexSettings s_;
    std::uint32_t needed_;
    std::vector<Entry> entries_;
    std::map<std::string, std::vector<std::size_t>> groups_;  // documents with words, by identical lanes
    std::size_t batch_start_ = 0;
};

using Outcome =
    std::tuple<IndexOutcome::Status, bool, std::vector<std::tuple<std::string, std::uint32_t, bool>>, std::uint64_t>;
Outcome comparable(const IndexOutcome& o) {
    std::vector<std::tuple<std::string, std::uint32_t, bool>> m;
    for (const auto& x : o.matches) m.emplace_back(x.id, x.agree, x.stored);
    return {o.status, o.replaced, m, o.unlisted};
}

std::vector<std::tuple<std::string, Signature, bool>> listed(const Index& index) {
    std::vector<std::tuple<std::string, Signature, bool>> out;
    vorn::dedup::StoredDocuments docs = index.documents();
    for (vorn::dedup::StoredDocument d; docs.next(d);) out.emplace_back(d.id, d.lanes, d.has_words);
    return out;
}

std::vector<std::tuple<std::string, Signature, bool>> listed(const std::vector<Doc>& docs) {
    std::vector<std::tuple<std::string, Signature, bool>> out;
    for (const Doc& d : docs) out.emplace_back(d.id, d.lanes, d.words);
    return out;
}

// Batches that replace stored documents with new versions (the same page
// again, edited, or another page), among them first copies of identical
// signatures whose copies are stored or come in the same batch, ids
// replaced twice in one batch, replacing ids not stored, and documents near
// a replaced one after it. With memory for 64 documents, a batch is looked
// up 64 at a time and written out and merged while it is added, so a
// replaced document may be in a segment of the batch's own. Every outcome,
// the documents listed, and a query after, are the model's.
TEST(DedupIndex, ReplacingAnswersAsRemovingJustBefore) {
    TempDir dir;
    IndexSettings settings;
    settings.banding = vorn::dedup::choose_banding(settings.threshold);
    Index::create(dir / "ix", settings);
    const vorn::dedup::IndexOptions small{{}, false, 64 * 2048};
    Model model(settings);
    std::mt19937_64 rng(21);
    std::vector<Doc> seen;  // every document given so far, for ids and lanes to reuse
    auto edited = [&](Signature lanes, std::uint64_t edits) {
        for (std::uint64_t e = 0; e < edits; ++e) lanes[rng() % lanes.size()] = rng();
        return lanes;
    };
    std::size_t replaced = 0, copies_after_replace = 0;
    for (std::size_t b = 0; b < 6; ++b) {
        SCOPED_TRACE(b);
        std::vector<Doc> batch = make_docs(b == 0 ? 400 : 250, 40 + b, "b" + std::to_string(b) + "-");
        std::vector<bool> replace(batch.size(), b > 0);
        for (std::size_t i = 0; i < batch.size() && !seen.empty(); ++i) {
            const Doc& old = seen[rng() % seen.size()];
            switch (rng() % 8) {
                case 0: batch[i] = {old.id, old.lanes, true}; break;                      // fetched again, unchanged
                case 1: batch[i] = {old.id, edited(old.lanes, rng() % 40), true}; break;  // edited
                case 2: batch[i].id = old.id; break;                                      // another page
                case 3: batch[i].lanes = old.lanes; break;  // a copy of a stored one, under a new id
                case 4:                                     // refused: stored
                    batch[i] = {old.id, old.lanes, true};
                    replace[i] = false;
                    break;
                case 5:
                    if (i > 0) batch[i] = {batch[i - 1].id, edited(batch[i - 1].lanes, 10), true};  // repeated
                    break;
                default: break;  // new
            }
        }
        Index index = Index::open(dir / "ix", Index::Access::write, small);
        std::vector<IndexDocument> docs = as_index(batch);
        for (std::size_t i = 0; i < docs.size(); ++i) docs[i].replace = replace[i];
        const auto outcomes = index.add(docs);
        index.commit();
        model.begin();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            SCOPED_TRACE(batch[i].id + " at " + std::to_string(i));
            const IndexOutcome expected = model.add(batch[i], replace[i]);
            ASSERT_EQ(comparable(outcomes[i]), comparable(expected));
            replaced += expected.replaced;
            copies_after_replace += expected.replaced && !expected.matches.empty() && expected.matches[0].agree == 128;
        }
        seen.insert(seen.end(), batch.begin(), batch.end());
        ASSERT_EQ(listed(index), listed(model.live()));
        EXPECT_EQ(index.stats().documents, model.live().size());
    }
    EXPECT_GT(replaced, 300u);
    EXPECT_GT(copies_after_replace, 10u);
    // A query after, of copies and edits of what was given.
    std::vector<Doc> probe = make_docs(300, 99, "q-");
    for (std::size_t i = 0; i < probe.size(); i += 2) probe[i].lanes = edited(seen[rng() % seen.size()].lanes, i % 30);
    Index reader = Index::open(dir / "ix", Index::Access::read);
    const auto answers = reader.query(as_index(probe));
    model.begin();
    for (std::size_t i = 0; i < probe.size(); ++i)
        EXPECT_EQ(comparable(answers[i]), comparable(model.add(probe[i], false, false))) << probe[i].id;
}

// A batch matched against the segments on several threads (a run of its
// documents each, the runs uneven, each gathering few candidates at once)
// answers as on one: stored ids refused or replaced, ids and copies
// repeated within the batch, and a flood of stored near-duplicates that
// each new one of them lists the best of. The same documents end up
// stored, and a query on threads answers as one on one thread.
TEST(DedupIndex, AddsMatchedOnThreadsAnswerAsOnOne) {
    TempDir dir;
    IndexSettings settings;
    settings.banding = vorn::dedup::choose_banding(settings.threshold);
    std::mt19937_64 rng(31);
    Signature base{};
    for (auto& lane : base) lane = rng();
    auto near_base = [&](const std::string& id) {
        Doc d{id, base, true};
        for (std::size_t e = 0, edits = 4 + rng() % 12; e < edits; ++e) d.lanes[rng() % d.lanes.size()] = rng();
        return d;
    };
    // Stored: three commits of ordinary documents and near-duplicates of one.
    std::vector<std::vector<Doc>> stored;
    for (std::size_t b = 0; b < 3; ++b) {
        std::vector<Doc> batch = make_docs(200, 50 + b, "s" + std::to_string(b) + "-");
        for (std::size_t i = 0; i < batch.size(); i += 3)
            batch[i] = near_base("flood" + std::to_string(b) + "-" + std::to_string(i));
        stored.push_back(std::move(batch));
    }
    Index::create(dir / "one", settings);
    {
        Index index = Index::open(dir / "one", Index::Access::write);
        for (const auto& batch : stored) {
            index.add(as_index(batch));
            index.commit();
        }
    }
    fs::copy(dir / "one", dir / "many");
    std::vector<Doc> batch = make_docs(500, 60, "new-");
    std::vector<bool> replace(batch.size(), false);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Doc& old = stored[rng() % stored.size()][rng() % 200];
        switch (rng() % 8) {
            case 0: batch[i] = {old.id, old.lanes, true}; break;  // refused: stored
            case 1:                                               // replacing a stored one
                batch[i] = {old.id, old.lanes, true};
                batch[i].lanes[0] = rng();
                replace[i] = true;
                break;
            case 2: batch[i] = near_base(batch[i].id); break;  // one more of the flood
            case 3: batch[i].lanes = old.lanes; break;         // a stored copy under a new id
            case 4:
                if (i > 0) batch[i].id = batch[i - 1].id;  // repeated in the batch
                break;
            case 5:
                if (i > 0) batch[i].lanes = batch[i - 1].lanes;  // a copy of the batch's own
                break;
            default: break;
        }
    }
    std::vector<IndexDocument> docs = as_index(batch);
    for (std::size_t i = 0; i < docs.size(); ++i) docs[i].replace = replace[i];
    // Memory for 100 documents: the batch is looked up 100 at a time and
    // written out while it is added.
    auto add = [&](const std::string& ix, unsigned threads) {
        vorn::dedup::IndexOptions options{{}, false, 100 * 2048, 5};
        options.candidates = 50;
        options.threads = threads;
        Index index = Index::open(dir / ix, Index::Access::write, options);
        std::vector<Outcome> out;
        for (const IndexOutcome& o : index.add(docs)) out.push_back(comparable(o));
        index.commit();
        return std::make_pair(out, listed(index));
    };
    const auto [one, one_stored] = add("one", 1);
    const auto [many, many_stored] = add("many", 7);
    ASSERT_EQ(many.size(), one.size());
    std::size_t listing = 0, unlisted = 0, refused = 0;
    for (std::size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(many[i], one[i]) << batch[i].id << " at " << i;
        listing += std::get<2>(one[i]).size() == 5;
        unlisted += std::get<3>(one[i]);
        refused += std::get<0>(one[i]) != IndexOutcome::Status::compared;
    }
    EXPECT_EQ(many_stored, one_stored);
    EXPECT_GT(listing, 50u);  // the flood: the best listed, the rest counted
    EXPECT_GT(unlisted, 5000u);
    EXPECT_GT(refused, 100u);
    auto query = [&](unsigned threads) {
        vorn::dedup::IndexOptions options;
        options.threads = threads;
        Index reader = Index::open(dir / "many", Index::Access::read, options);
        std::vector<Outcome> answers;
        for (const IndexOutcome& o : reader.query(as_index(batch))) answers.push_back(comparable(o));
        return answers;
    };
    EXPECT_EQ(query(3), query(1));
}

TEST(DedupIndex, RemovingWhatMayBeMissingRemovesTheOthersAndNamesThem) {
    TempDir dir;
    make_index(dir / "ix", {make_docs(10, 1, "d")});
    Index index = Index::open(dir / "ix", Index::Access::write);
    const std::uint64_t generation = index.stats().generation;
    const std::vector<std::string> none = {"nope", "also-nope", "nope"};
    EXPECT_EQ(index.remove(none, true), (std::vector<std::string>{"also-nope", "nope"}));
    EXPECT_EQ(index.stats().generation, generation);  // nothing to remove: nothing written
    const std::vector<std::string> some = {"d1", "nope", "d2"};
    EXPECT_EQ(index.remove(some, true), std::vector<std::string>{"nope"});
    EXPECT_EQ(index.stats().documents, 8u);
    EXPECT_EQ(index.stats().generation, generation + 1);
    EXPECT_THROW(index.remove(some), vorn::dedup::UnknownIds);
    EXPECT_EQ(Index::open(dir / "ix", Index::Access::read).stats().documents, 8u);
}

// Sets a segment's header field at `at` (eight bytes) to `value`, the
// header's checksum and the manifest's record of it made again: a segment
// as another version of the program writes it.
void rewrite_header(const std::string& dir, std::uint64_t segment, std::size_t at, std::uint64_t value) {
    char name[32];
    std::snprintf(name, sizeof name, "seg-%08llu", static_cast<unsigned long long>(segment));
    std::fstream f(dir + "/" + name, std::ios::binary | std::ios::in | std::ios::out);
    std::string header(4096, '\0');
    f.read(header.data(), 4096);
    for (std::size_t b = 0; b < 8; ++b) header[at + b] = static_cast<char>(value >> (8 * b));
    const std::uint32_t crc = vorn::dedup::crc32c(header.data() + 12, header.size() - 12);
    for (std::size_t b = 0; b < 4; ++b) header[8 + b] = static_cast<char>(crc >> (8 * b));
    f.seekp(0);
    f.write(header.data(), 4096);
    f.close();
    char seal[16];
    std::snprintf(seal, sizeof seal, "%08x", crc);
    edit_manifest(dir + "/MANIFEST", [&](std::string& line) {
        if (line.rfind("segment " + std::to_string(segment) + " ", 0) == 0)
            line.replace(line.find(" header ") + 8, 8, seal);
    });
}

// Each document listed with when its batch began; a segment written
// before the times were recorded (its header without them) lists its
// documents without one, and keeps them so through a merge with newer ones.
TEST(DedupIndex, DocumentsAreListedInTheOrderAddedWithTheirBatchsTime) {
    TempDir dir;
    Index::create(dir / "ix", {});
    const std::vector<Doc> docs = make_docs(400, 31, "d");
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> when;  // each batch's, from and to
    for (std::size_t b = 0; b < 4; ++b) {
        Index index = Index::open(dir / "ix", Index::Access::write);
        const std::int64_t from = now();
        index.add(as_index(std::vector<Doc>(docs.begin() + 100 * b, docs.begin() + 100 * (b + 1))));
        index.commit();
        when.emplace_back(from, now());
        if (b == 0) {  // no table of times: an older segment
            rewrite_header(dir / "ix", 1, 2160, 0);
            rewrite_header(dir / "ix", 1, 2168, 0);
        }
        if (b == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    Index index = Index::open(dir / "ix", Index::Access::read);
    EXPECT_EQ(index.stats().segments, 1u);  // the four merged
    vorn::dedup::StoredDocuments listing = index.documents();
    std::size_t n = 0;
    for (vorn::dedup::StoredDocument d; listing.next(d); ++n) {
        ASSERT_EQ(d.id, docs[n].id);
        const auto& [from, to] = when[n / 100];
        if (n < 100) {
            EXPECT_FALSE(d.added) << n;
        } else {
            ASSERT_TRUE(d.added) << n;
            EXPECT_TRUE(*d.added >= from && *d.added <= to) << n << ": " << *d.added;
        }
    }
    EXPECT_EQ(n, docs.size());
}

// An index built again from its export, in a new index of the same
// settings, answers every query as the original: the same matches, in the
// same order, the same cut at max_matches. The original's documents were
// added, removed and replaced over several batches and merges, so that its
// segments do not hold them in the order they were added.
TEST(DedupIndex, AnIndexBuiltFromItsExportAnswersAsTheOriginal) {
    TempDir dir;
    for (std::uint32_t segment : {0u, 1u}) {
        SCOPED_TRACE(segment);
        const std::string ix = dir / ("ix" + std::to_string(segment)), copy = ix + "-copy";
        IndexSettings settings{0.6, {}, segment};
        Index::create(ix, settings);
        const vorn::dedup::IndexOptions small{{}, false, 64 * 2048, 3};
        std::vector<Doc> all = make_docs(900, 51, "d");
        {
            Index index = Index::open(ix, Index::Access::write, small);
            for (std::size_t b = 0; b < 3; ++b) {
                index.add(as_index(std::vector<Doc>(all.begin() + 300 * b, all.begin() + 300 * (b + 1))));
                index.commit();
                std::vector<std::string> gone;
                for (std::size_t i = 300 * b; i < 300 * (b + 1); i += 7) gone.push_back(all[i].id);
                index.remove(gone);
            }
            std::vector<Doc> again(all.begin() + 100, all.begin() + 400);
            for (Doc& d : again) d.lanes[0] ^= 1;
            auto docs = as_index(again);
            for (auto& d : docs) d.replace = true;
            index.add(docs);
            index.commit();
        }
        const std::string file = dir / "export.bin";
        std::FILE* out = std::fopen(file.c_str(), "wb");
        const std::uint64_t exported = vorn::dedup::export_fingerprints(Index::open(ix, Index::Access::read),
                                                                        {out, file}, vorn::dedup::StoredFormat::binary);
        std::fclose(out);
        Index::create(copy, Index::open(ix, Index::Access::read).settings());
        {
            Index rebuilt = Index::open(copy, Index::Access::write);
            vorn::dedup::Input in = vorn::dedup::Input::open(file);
            vorn::dedup::BinaryRecordReader records(in, file, "");
            std::vector<vorn::dedup::Record> read;
            std::string problem;
            for (vorn::dedup::Record r; records.next(r, problem);) {
                ASSERT_EQ(problem, "");
                EXPECT_EQ(r.segment, Index::open(ix, Index::Access::read).settings().segment);
                read.push_back(r);
            }
            ASSERT_EQ(read.size(), exported);
            std::vector<IndexDocument> docs;
            for (const auto& r : read) docs.push_back({r.id, &r.lanes, r.shingles > 0});
            rebuilt.add(docs);
            rebuilt.commit();
        }
        Index original = Index::open(ix, Index::Access::read, small),
              rebuilt = Index::open(copy, Index::Access::read, small);
        EXPECT_EQ(rebuilt.stats().documents, original.stats().documents);
        EXPECT_EQ(listed(rebuilt), listed(original));
        std::vector<Doc> probe = all;
        for (std::size_t i = 0; i < probe.size(); i += 3) probe[i].lanes[i % 128] ^= 1;
        const auto want = original.query(as_index(probe)), got = rebuilt.query(as_index(probe));
        std::size_t cut = 0;
        for (std::size_t i = 0; i < probe.size(); ++i) {
            EXPECT_EQ(comparable(got[i]), comparable(want[i])) << probe[i].id;
            cut += want[i].unlisted != 0;
        }
        EXPECT_GT(cut, 0u);
    }
}

// --wait for a while: a writer that waits for another gives up after the
// time given, with the message of one that does not wait; one the other
// lets go of in time goes on.
TEST(DedupIndex, AWriterWaitsForAnotherAtMostAsLongAsItIsTold) {
    TempDir dir;
    Index::create(dir / "ix", {});
    std::optional<Index> holder = Index::open(dir / "ix", Index::Access::write);
    vorn::dedup::IndexOptions patient;
    patient.wait = true;
    patient.wait_seconds = 0.3;
    const auto start = std::chrono::steady_clock::now();
    try {
        Index::open(dir / "ix", Index::Access::write, patient);
        ADD_FAILURE() << "opened while another writer writes";
    } catch (const IndexError& e) {
        EXPECT_EQ(e.kind(), IndexError::Kind::busy);
        EXPECT_NE(std::string(e.what()).find("another process is writing to this index"), std::string::npos);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    patient.wait_seconds = 30;
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        holder.reset();
    });
    Index::open(dir / "ix", Index::Access::write, patient);
    release.join();
}
