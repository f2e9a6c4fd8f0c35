// Room outside memory for the dedup engine: the memory budget, unnamed
// temporary files, the spool that moves to disk when the budget is spent,
// and the external sort at budgets that force one run or hundreds.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "dedup/external_sort.hpp"
#include "dedup/spill.hpp"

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
    for (const Case c : {Case{Workspace().memory.limit(), 1, false}, Case{64u << 20, 2, false},
                         Case{1u << 20, 2, true}, Case{64u << 10, 1, true}, Case{16u << 10, 3, true}}) {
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

}  // namespace
