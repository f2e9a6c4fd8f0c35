// The fingerprinting pool against the reading it replaced: on 1, 2 and 7
// threads, fingerprint_corpus gives the outcomes that read_sources and
// process() give one item at a time, in the same order, for JSON Lines read
// plain, as gzip and as zstd in many frames (decoded a frame to a thread),
// stored fingerprints in both formats with damage among them, and a
// directory of files; damaged compressed data midway, or a sink that
// throws, stops the run with the outcomes before it delivered in order;
// plain files read in ranges cut anywhere.
// The tsan preset runs it: it is the pool's and the decoders' threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/dedup/corpus/documents.h"
#include "vorn/dedup/corpus/pool.h"
#include "vorn/dedup/corpus/sources.h"
#include "vorn/dedup/formats/stored.h"
#include "vorn/dedup/io/compression.h"

namespace {

namespace fs = std::filesystem;
using vorn::dedup::Corpus;
using vorn::dedup::Result;
using vorn::dedup::Source;

class ScratchDir {
public:
    ScratchDir() {
        char name[] = "/tmp/vorn-pool-test-XXXXXX";
        path_ = mkdtemp(name);
    }
    ~ScratchDir() { fs::remove_all(path_); }
    std::string file(const std::string& name, const std::string& bytes) const {
        const std::string path = path_ + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string compress(const std::string& data, vorn::dedup::Compression c) {
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    vorn::dedup::CompressedWriter w(out, c);
    w.write(data);
    w.finish();
    std::fclose(out);
    std::string packed(buf, size);
    std::free(buf);
    return packed;
}

// JSON Lines of many short documents, a few longer than a block, and lines
// skipped for each reason, among blank ones, the last without a line feed.
std::string json_lines() {
    std::mt19937 random(28);
    const char* words[] = {"harbour", "diesel", "tide", "crane", "quay", "ferry", "cargo", "pilot"};
    auto text = [&](std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) t += std::string(i == 0 ? "" : " ") + words[random() % 8];
        return t;
    };
    std::string out;
    for (int i = 0; i < 3000; ++i) {
        const std::size_t words_in_it = i % 1000 == 500 ? 300000 : 3 + random() % 40;
        out += "{\"id\":\"d" + std::to_string(i) + "\",\"text\":\"" + text(words_in_it) + "\"}\n";
        if (i % 700 == 3) out += "\n  \t\n";
        if (i == 10) out += "{\"id\":\"bad\",\"text\":\"caf\xE9\"}\n{\"text\": nope}\n{\"id\":\"none\"}\n";
    }
    return out + "{\"id\":\"last\",\"text\":\"no line feed\"}";
}

std::string outcome(const Result& r) {
    const std::string checksum = std::to_string(r.checksum) + " ";
    if (!r.record) return checksum + "skipped " + r.error;
    return checksum + std::to_string(r.record->source) + " " + vorn::dedup::json_record(*r.record);
}

// One item at a time, as before the pool.
std::vector<std::string> one_at_a_time(const Corpus& corpus, std::string* error = nullptr) {
    std::vector<std::string> out;
    try {
        vorn::dedup::read_sources(corpus, [&](vorn::dedup::Item&& t) { out.push_back(outcome(process(t, corpus))); });
    } catch (const vorn::dedup::InputError& e) {
        if (error == nullptr) throw;
        *error = e.what();
    }
    return out;
}

std::vector<std::string> pooled(const Corpus& corpus, unsigned threads, std::string* error = nullptr) {
    std::vector<std::string> out;
    try {
        vorn::dedup::fingerprint_corpus(corpus, threads, [&](Result&& r) { out.push_back(outcome(r)); });
    } catch (const vorn::dedup::InputError& e) {
        if (error == nullptr) throw;
        *error = e.what();
    }
    return out;
}

TEST(Pool, SameOutcomesAsOneItemAtATime) {
    ScratchDir dir;
    const std::string lines = json_lines();
    // zstd in frames cut at arbitrary bytes, one after another.
    std::string frames;
    for (std::size_t at = 0; at < lines.size(); at += 100000) {
        frames += compress(lines.substr(at, 100000), vorn::dedup::Compression::zstd);
    }
    Corpus corpus;
    corpus.max_bytes = 1 << 20;
    corpus.sources.push_back({Source::Kind::jsonl, dir.file("plain.jsonl", lines)});
    corpus.sources.push_back(
        {Source::Kind::jsonl, dir.file("packed.jsonl.gz", compress(lines, vorn::dedup::Compression::gzip))});
    corpus.sources.push_back({Source::Kind::jsonl, dir.file("frames.jsonl.zst", frames)});
    // Stored fingerprints of the same documents, with a damaged record.
    std::string binary(vorn::dedup::BINARY_MAGIC, vorn::dedup::BINARY_HEADER), json;
    Corpus plain;
    plain.sources.push_back(corpus.sources[0]);
    vorn::dedup::fingerprint_corpus(plain, 2, [&](Result&& r) {
        if (!r.record) return;
        binary += vorn::dedup::binary_record(*r.record);
        json += vorn::dedup::json_record(*r.record);
    });
    binary += vorn::dedup::binary_end(2998);
    binary[binary.size() / 2] ^= 0x20;
    corpus.sources.push_back({Source::Kind::fingerprints, dir.file("stored.bin", binary)});
    corpus.sources.push_back({Source::Kind::fingerprints, dir.file("stored.json", json + "not a record\n")});
    fs::create_directory(dir.path() + "/files");
    for (int i = 0; i < 300; ++i) {
        dir.file("files/" + std::to_string(1000 + i) + ".txt",
                 i == 7 ? "\xFF not UTF-8" : "file number " + std::to_string(i));
    }
    corpus.sources.push_back({Source::Kind::path, dir.path() + "/files"});

    const std::vector<std::string> expected = one_at_a_time(corpus);
    ASSERT_GT(expected.size(), 4 * 3000u);
    for (unsigned threads : {1u, 2u, 7u}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(pooled(corpus, threads) == expected);
    }
}

// Plain JSON Lines files are read by the workers in ranges of bytes: cut
// anywhere (every byte, at lines' edges, one byte either side of them,
// around a byte-order mark, through lines longer than a range and past the
// size limit, a whole file in one, and files of random pieces cut at
// random), the outcomes, their line numbers and their lines' checksums are
// those of the lines read one at a time.
TEST(Pool, RangesCutAnywhere) {
    ScratchDir dir;
    // Lines of 40 bytes, so that ranges of 40 cut exactly at their edges.
    auto doc = [](int i) {
        std::string d = "{\"id\":\"e" + std::to_string(1000 + i) + "\",\"text\":\"quay crane tide\"}";
        return d + std::string(39 - d.size(), ' ') + "\n";
    };
    std::string even;
    for (int i = 0; i < 50; ++i) even += doc(i);
    ASSERT_EQ(even.size(), 50u * 40);
    const std::string over(150, 'x');  // past the limit of 100
    const std::string mixed = std::string(vorn::dedup::BYTE_ORDER_MARK) + doc(0) + "\r\n" + doc(1) +
                              "{\"text\":\"crlf line\"}\r\n\n \t\n{\"text\":\"" + over + "\"}\n" + doc(2) +
                              "{\"text\":\"" + std::string(88, 'y') + "\"}\n" +  // 100 bytes: at the limit
                              "{\"text\":\"" + std::string(89, 'z') + "\"}\n" +  // 101: past it
                              "{\"text\":\"caf\xE9\"}\n{\"text\": nope}\n" + doc(3) + doc(4);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> files = {
        {"even.jsonl", even},
        {"mixed.jsonl", mixed},
        {"unfinished.jsonl", mixed + "{\"text\":\"no line feed\"}"},
        {"blank-last.jsonl", mixed + "\n"},
        {"overlong-last.jsonl", doc(5) + "{\"text\":\"" + over},
        {"bom.jsonl", vorn::dedup::BYTE_ORDER_MARK},
        {"bom-line.jsonl", std::string(vorn::dedup::BYTE_ORDER_MARK) + "\n" + doc(6)},
        {"feeds.jsonl", "\n\n\n"},
        {"empty.jsonl", ""},
    };
    Corpus corpus;
    corpus.max_bytes = 100;
    corpus.checksums = true;
    for (const Case& f : files) corpus.sources.push_back({Source::Kind::jsonl, dir.file(f.name, f.bytes)});
    const std::vector<std::string> expected = one_at_a_time(corpus);
    ASSERT_GT(expected.size(), 80u);
    for (std::uint64_t range : {1, 2, 3, 4, 7, 39, 40, 41, 80, 99, 100, 101, 1000, 1 << 20}) {
        for (unsigned threads : {1u, 3u, 7u}) {
            SCOPED_TRACE(std::to_string(range) + " bytes a range, threads " + std::to_string(threads));
            corpus.range_bytes = range;
            EXPECT_TRUE(pooled(corpus, threads) == expected);
        }
    }

    // Files of random pieces, cut into random ranges.
    std::mt19937 random(40);
    const std::vector<std::string> pieces = {
        doc(7), "\n", "\r\n", " ", "{\"text\":\"" + over + "\"}\n", "{\"text\":\"a b\"}", "{"};
    for (int round = 0; round < 40; ++round) {
        std::string bytes = random() % 4 == 0 ? vorn::dedup::BYTE_ORDER_MARK : "";
        for (std::size_t n = random() % 30; n > 0; --n) bytes += pieces[random() % pieces.size()];
        Corpus one;
        one.max_bytes = 100;
        one.checksums = true;
        one.sources.push_back({Source::Kind::jsonl, dir.file("random.jsonl", bytes)});
        one.range_bytes = 1 + random() % 120;
        SCOPED_TRACE(std::to_string(one.range_bytes) + " bytes a range: " + bytes);
        EXPECT_TRUE(pooled(one, 3) == one_at_a_time(one));
    }

    // The first document's kind is checked past blank lines and lines over
    // the limit, with the same message, however the file is cut.
    Corpus stored;
    stored.max_bytes = 100;
    stored.sources.push_back(
        {Source::Kind::jsonl,
         dir.file("stored.jsonl", "\n{\"text\":\"" + over + "\"}\n{\"id\":\"a\",\"signature\":[]}\n")});
    std::string want;
    one_at_a_time(stored, &want);
    ASSERT_NE(want.find("holds stored fingerprints, not documents"), std::string::npos) << want;
    for (std::uint64_t range : {0, 1, 5}) {
        stored.range_bytes = range;
        std::string error;
        EXPECT_TRUE(pooled(stored, 3, &error).empty());
        EXPECT_EQ(error, want);
    }
}

TEST(Pool, StopsCleanlyMidway) {
    ScratchDir dir;
    const std::string lines = json_lines();
    std::string frames;
    for (std::size_t at = 0; at < lines.size(); at += 100000) {
        std::string frame = compress(lines.substr(at, 100000), vorn::dedup::Compression::zstd);
        if (at == 500000) frame[frame.size() / 2] ^= 0x55;  // damage in the sixth frame
        frames += frame;
    }
    Corpus corpus, whole;
    corpus.sources.push_back({Source::Kind::jsonl, dir.file("damaged.jsonl.zst", frames)});
    whole.sources.push_back({Source::Kind::jsonl, dir.file("whole.jsonl", lines)});
    std::string want_error;
    const std::vector<std::string> before = one_at_a_time(corpus, &want_error);
    ASSERT_NE(want_error.find("damaged zstd data"), std::string::npos) << want_error;
    for (unsigned threads : {1u, 2u, 7u}) {
        SCOPED_TRACE(threads);
        std::string error;
        const std::vector<std::string> got = pooled(corpus, threads, &error);
        EXPECT_NE(error.find("damaged.jsonl.zst: damaged zstd data at byte"), std::string::npos) << error;
        ASSERT_LE(got.size(), before.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), before.begin()));

        // A sink that gives up: its exception, once, after what it took.
        struct Enough {};
        std::size_t taken = 0;
        EXPECT_THROW(vorn::dedup::fingerprint_corpus(whole, threads,
                                                     [&](Result&&) {
                                                         if (++taken == 100) throw Enough{};
                                                     }),
                     Enough);
        EXPECT_EQ(taken, 100u);
    }
}

}  // namespace
