// The dedup engine's readers against damaged and hostile input: lines past
// the size limit, binary stored fingerprints cut or damaged anywhere, files
// joined together, the names the document table settles on, and gzip and
// zstd data round-tripped, joined, cut and damaged under every kind of source.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "vorn/dedup/corpus/documents.h"
#include "vorn/dedup/corpus/pool.h"
#include "vorn/dedup/corpus/sources.h"
#include "vorn/dedup/formats/shingle_file.h"
#include "vorn/dedup/formats/stored.h"
#include "vorn/dedup/io/compression.h"
#include "vorn/dedup/io/input.h"
#include "dedup/io/crc32c.h"
#include "dedup/search/document_table.h"

namespace {

using namespace std::string_literals;
using vorn::dedup::Compression;
using vorn::dedup::IdKind;
using vorn::dedup::Record;

// Bytes as a file, for as long as the object lives: a memfd named by its
// /proc path (a file on disk, rewritten thousands of times, is slow to
// truncate on some file systems).
class MemFile {
public:
    explicit MemFile(const std::string& bytes) : fd_(::memfd_create("dedup_readers", MFD_CLOEXEC)) {
        EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ~MemFile() { ::close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

struct Read {
    std::vector<Record> records;
    std::vector<std::string> problems;
    std::string input_error;
};

Read read(const std::string& path, vorn::dedup::Source::Kind kind = vorn::dedup::Source::Kind::fingerprints) {
    vorn::dedup::Corpus corpus;
    corpus.sources.push_back({kind, path});
    Read out;
    try {
        vorn::dedup::read_sources(corpus, [&](vorn::dedup::Item&& t) {
            if (t.result.record) {
                out.records.push_back(*t.result.record);
            } else {
                out.problems.push_back(t.result.error);
            }
        });
    } catch (const vorn::dedup::InputError& e) {
        out.input_error = e.what();
    }
    return out;
}

bool same(const Record& a, const Record& b) {
    return a.id == b.id && a.id_kind == b.id_kind && a.origin == b.origin && a.line == b.line && a.words == b.words &&
           a.shingles == b.shingles && a.canonical_bytes == b.canonical_bytes && a.lanes == b.lanes;
}

std::vector<Record> sample_records() {
    std::mt19937_64 random(5);
    std::vector<Record> records(3);
    records[0].id = "corpus/a.txt";
    records[1] = {"doc-1", IdKind::text, "shard-a.jsonl", 4};
    records[2] = {"-12.5e3", IdKind::number, "shard-b.jsonl", 1};
    for (Record& r : records) {
        r.words = static_cast<std::uint32_t>(random() % 1000);
        r.shingles = r.words - 2;
        r.canonical_bytes = random() % 100000;
        for (auto& lane : r.lanes) lane = random();
    }
    return records;
}

// A whole version 2 file of the records, and where each record's frame ends.
std::string binary_file(const std::vector<Record>& records, std::vector<std::size_t>* ends = nullptr) {
    std::string file(vorn::dedup::BINARY_MAGIC, vorn::dedup::BINARY_HEADER);
    for (const Record& r : records) {
        file += vorn::dedup::binary_record(r);
        if (ends != nullptr) ends->push_back(file.size());
    }
    return file + vorn::dedup::binary_end(records.size());
}

// The check value, a checksum continued, and the instruction against the
// table (which only processors without it run) at every length and
// alignment around its 8-byte steps, and around the lengths it splits in
// three runs (an index block's 4092 bytes among them).
TEST(DedupReaders, Crc32c) {
    EXPECT_EQ(vorn::dedup::crc32c("123456789", 9), 0xE3069283u);
    EXPECT_EQ(vorn::dedup::crc32c_by_table("123456789", 9), 0xE3069283u);
    std::string text(10000, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 + (i >> 3));
    EXPECT_EQ(vorn::dedup::crc32c(text.data() + 3, 997, vorn::dedup::crc32c(text.data(), 3)),
              vorn::dedup::crc32c(text.data(), 1000));
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (std::size_t around : {768, 4080, 4092, 8160, 9000}) {
        for (std::size_t n = around - 9; n <= around + 9; ++n) lengths.push_back(n);
    }
    for (std::size_t from = 0; from < 8; ++from) {
        for (std::size_t n : lengths) {
            ASSERT_EQ(vorn::dedup::crc32c(text.data() + from, n, 0x12345678u),
                      vorn::dedup::crc32c_by_table(text.data() + from, n, 0x12345678u))
                << from << " " << n;
        }
    }
}

// Lines up to the limit are kept; a longer one is passed over without being
// held, and says so; a byte-order mark at the start is not part of line 1.
TEST(DedupReaders, LinesPastTheLimit) {
    const MemFile file(
        "\xEF\xBB\xBF"
        "12345\n" +
        std::string(200000, 'x') + "\n\n123456\nlast");
    vorn::dedup::Input in = vorn::dedup::Input::open(file.path());
    vorn::dedup::LineReader lines(in, 5);
    std::vector<std::pair<std::string, bool>> got;
    std::vector<std::size_t> numbers;
    for (std::string line; lines.next(line);) {
        got.emplace_back(line, lines.overlong());
        numbers.push_back(lines.number());
    }
    const std::vector<std::pair<std::string, bool>> expected = {
        {"12345", false}, {"", true}, {"", false}, {"", true}, {"last", false}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(numbers, (std::vector<std::size_t>{1, 2, 3, 4, 5}));

    const MemFile entries(
        "a\nb\0\xEF\xBB\xBF"
        "c\0"s);
    vorn::dedup::Input nul = vorn::dedup::Input::open(entries.path());
    vorn::dedup::LineReader split(nul, 0, '\0', false);
    std::vector<std::string> names;
    for (std::string name; split.next(name);) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a\nb",
                                               "\xEF\xBB\xBF"
                                               "c"}));
}

// Lines longer than one read of the input, and lines that straddle reads,
// come out whole (or, past the limit, flagged) with the lines after them
// intact.
TEST(DedupReaders, LinesAcrossReads) {
    std::vector<std::string> want;
    std::string text;
    for (std::size_t n : {std::size_t{3} << 20, (std::size_t{1} << 20) - 1, std::size_t{1}, (std::size_t{2} << 20) + 5,
                          std::size_t{700000}, std::size_t{700000}, std::size_t{0}, std::size_t{12}}) {
        want.emplace_back(n, static_cast<char>('a' + want.size()));
        want.back() += std::to_string(want.size());
        text += want.back() + "\n";
    }
    const MemFile file(text);
    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
        vorn::dedup::Input in = vorn::dedup::Input::open(file.path());
        vorn::dedup::LineReader lines(in, limit);
        std::size_t k = 0;
        for (std::string line; lines.next(line); ++k) {
            ASSERT_LT(k, want.size());
            const bool over = limit != 0 && want[k].size() > limit;
            EXPECT_EQ(lines.overlong(), over) << k;
            EXPECT_TRUE(line == (over ? std::string() : want[k])) << k;
        }
        EXPECT_EQ(k, want.size());
    }
}

// Cut anywhere after its header, a binary file gives every record that is
// whole before the cut, and says that it was cut; whole, it gives them all.
TEST(DedupReaders, BinaryCutAnywhere) {
    const std::vector<Record> records = sample_records();
    std::vector<std::size_t> ends;
    const std::string file = binary_file(records, &ends);
    for (std::size_t cut = 1; cut <= file.size(); ++cut) {
        const Read r = read(MemFile(file.substr(0, cut)).path());
        SCOPED_TRACE(cut);
        ASSERT_TRUE(r.input_error.empty()) << r.input_error;
        const std::size_t whole =
            static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin());
        ASSERT_EQ(r.records.size(), whole);
        for (std::size_t k = 0; k < whole; ++k) EXPECT_TRUE(same(r.records[k], records[k]));
        EXPECT_EQ(r.problems.size(), cut == file.size() ? 0u : 1u);
    }
}

// A byte changed anywhere is found: the record it falls in is named and
// skipped and every other record still read, or the header is refused.
TEST(DedupReaders, BinaryDamageAnywhere) {
    const std::vector<Record> records = sample_records();
    std::vector<std::size_t> ends;
    const std::string file = binary_file(records, &ends);
    for (std::size_t at = 0; at < file.size(); ++at) {
        for (int flip : {0x01, 0x80, 0xFF}) {
            std::string damaged = file;
            damaged[at] = static_cast<char>(damaged[at] ^ flip);
            const Read r = read(MemFile(damaged).path());
            SCOPED_TRACE(testing::Message() << "byte " << at << " ^ " << flip);
            if (at < vorn::dedup::BINARY_HEADER) {  // not a stored file, or not one of a known version
                EXPECT_TRUE(!r.input_error.empty() || (r.records.empty() && !r.problems.empty()));
                continue;
            }
            ASSERT_TRUE(r.input_error.empty()) << r.input_error;
            ASSERT_FALSE(r.problems.empty());
            const std::size_t hit =
                static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
            std::vector<Record> expected = records;
            if (hit < records.size()) expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(hit));
            ASSERT_EQ(r.records.size(), expected.size());
            for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_TRUE(same(r.records[k], expected[k]));
        }
    }
}

// Whole files joined (`cat a b`), of either version, read as one; a file
// that ends without its end mark (an interrupted run) says so.
TEST(DedupReaders, BinaryFilesJoined) {
    const std::vector<Record> records = sample_records();
    const std::string v2 = binary_file(records);
    std::string v1 = "VORNSIG1";
    for (const Record& r : records) {
        const std::string frame = vorn::dedup::binary_record(r);
        // The first version had the id's length, the id, its kind and the counts.
        const std::string counts = frame.substr(frame.size() - 4 - 1040, 1040);
        std::string id_len(4, '\0');
        for (int b = 0; b < 4; ++b) id_len[static_cast<std::size_t>(b)] = static_cast<char>(r.id.size() >> (8 * b));
        v1 += id_len + r.id + static_cast<char>(r.id_kind == IdKind::file ? 1 : 0) + counts;
    }
    const MemFile joined_file(v2 + v1 + v2);
    const Read joined = read(joined_file.path());
    EXPECT_TRUE(joined.problems.empty() && joined.input_error.empty());
    ASSERT_EQ(joined.records.size(), 9u);
    EXPECT_TRUE(same(joined.records[6], records[0]));
    // A version 1 record knows no origin: its document counts as the file's,
    // at its place there.
    EXPECT_EQ(joined.records[4].id_kind, IdKind::text);
    EXPECT_EQ(joined.records[4].line, 5u);
    EXPECT_EQ(joined.records[5].origin, joined_file.path());

    const std::string unended = v2.substr(0, v2.size() - vorn::dedup::binary_end(3).size());
    const Read cut = read(MemFile(unended + v2).path());
    EXPECT_EQ(cut.records.size(), 6u);
    ASSERT_EQ(cut.problems.size(), 1u);
    EXPECT_NE(cut.problems[0].find("no end mark before the header at byte"), std::string::npos) << cut.problems[0];

    const Read future = read(MemFile("VORNSIG9").path());
    EXPECT_NE(future.input_error.find("format version \"9\""), std::string::npos) << future.input_error;
}

// A version 3 file: the header, the frame with the transform's version,
// then version 2's frames.
std::string segmented_file(const std::vector<Record>& records, std::uint32_t version = 1) {
    std::string body(4, '\0');
    for (int b = 0; b < 4; ++b) body[static_cast<std::size_t>(b)] = static_cast<char>(version >> (8 * b));
    std::string file = std::string(vorn::dedup::BINARY_SEGMENTED_MAGIC, vorn::dedup::BINARY_HEADER) +
                       vorn::dedup::frame(vorn::dedup::SEGMENT_MARK, body);
    for (const Record& r : records) file += vorn::dedup::binary_record(r);
    return file + vorn::dedup::binary_end(records.size());
}

// Fingerprints of segmented texts say so in both formats, and only in a
// way older readers refuse: JSON records under "segmented_signature",
// binary parts of version 3, whose records all take the header's version;
// a version 3 header without its whole frame cannot be read past.
TEST(DedupReaders, SegmentedRecordsSayWhatTheyHold) {
    std::vector<Record> records = sample_records();
    for (Record& r : records) r.segment = 1;
    for (const Record& r : records) {
        const std::string line = vorn::dedup::json_record(r);
        EXPECT_NE(line.find("\"segment\":1,\"segmented_signature\":[\""), std::string::npos) << line;
        EXPECT_EQ(line.find("\"signature\""), std::string::npos) << line;
        const vorn::dedup::Result back = vorn::dedup::parse_json_record(line, "f.jsonl", 1);
        ASSERT_TRUE(back.record) << back.error;
        EXPECT_TRUE(same(*back.record, r));
        EXPECT_EQ(back.record->segment, 1u);
    }
    const std::string plain = vorn::dedup::json_record(sample_records()[0]);
    ASSERT_EQ(vorn::dedup::parse_json_record(plain, "f.jsonl", 1).record->segment, 0u);
    const std::string lanes = plain.substr(plain.find("\"signature\""));
    const std::string head = plain.substr(0, plain.find("\"signature\""));
    for (const std::string& bad :
         {head + "\"segment\":1," + lanes, head + "\"segment\":0,\"segmented_" + lanes.substr(1),
          head + "\"segmented_" + lanes.substr(1)}) {
        EXPECT_NE(vorn::dedup::parse_json_record(bad, "f.jsonl", 1).error, "") << bad;
    }

    const Read joined = read(MemFile(segmented_file(records) + binary_file(sample_records())).path());
    ASSERT_TRUE(joined.input_error.empty() && joined.problems.empty()) << joined.input_error;
    ASSERT_EQ(joined.records.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_TRUE(same(joined.records[k], records[k % 3]));
        EXPECT_EQ(joined.records[k].segment, k < 3 ? 1u : 0u);
    }
    const std::string file = segmented_file(records);
    for (std::size_t at = vorn::dedup::BINARY_HEADER; at < vorn::dedup::BINARY_HEADER + 16; ++at) {
        std::string damaged = file;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
        const Read r = read(MemFile(damaged).path());
        EXPECT_NE(r.input_error.find("not followed by a whole segment frame"), std::string::npos) << at;
        EXPECT_TRUE(r.records.empty());
    }
    EXPECT_NE(read(MemFile(file.substr(0, 12)).path()).input_error, "");
}

// Texts and stored fingerprints of the other kind never meet in one run,
// whichever comes first, in one file or two; stored shingle sets say which
// texts they are of.
TEST(DedupReaders, SegmentedAndPlainFingerprintsDoNotMix) {
    std::vector<Record> segmented = sample_records();
    for (Record& r : segmented) r.segment = 1;
    const MemFile seg_file(segmented_file(segmented)), plain_file(binary_file(sample_records()));
    const MemFile text("一段没有空格的文字\n");
    const MemFile seg_json(vorn::dedup::json_record(segmented[1])), future(segmented_file(segmented, 2));
    // Both kinds joined in one file (the pool hands their records to its
    // workers in blocks, each of one part).
    const MemFile joined(segmented_file(segmented) + binary_file(sample_records()));
    auto run = [](std::vector<vorn::dedup::Source> sources, bool segment) {
        vorn::dedup::Corpus corpus;
        corpus.sources = std::move(sources);
        corpus.segment = segment;
        std::size_t records = 0;
        try {
            vorn::dedup::fingerprint_corpus(corpus, 2, [&](vorn::dedup::Result&& r) { records += r.record ? 1 : 0; });
        } catch (const vorn::dedup::InputError& e) {
            return std::string(e.what());
        }
        return std::to_string(records) + " records";
    };
    using Kind = vorn::dedup::Source::Kind;
    const struct {
        std::vector<vorn::dedup::Source> sources;
        bool segment;
        std::string outcome;
    } cases[] = {
        {{{Kind::fingerprints, seg_file.path()}, {Kind::path, text.path()}}, true, "4 records"},
        {{{Kind::fingerprints, plain_file.path()}, {Kind::path, text.path()}}, false, "4 records"},
        {{{Kind::path, text.path()}, {Kind::fingerprints, seg_file.path()}},
         false,
         seg_file.path() + ": fingerprints of segmented texts (transform version 1) cannot be compared"},
        {{{Kind::fingerprints, seg_json.path()}}, false, seg_json.path() + ": fingerprints of segmented texts"},
        {{{Kind::fingerprints, seg_file.path()}, {Kind::fingerprints, plain_file.path()}},
         true,
         plain_file.path() + ": fingerprints of texts as they are cannot be compared with those of segmented texts"},
        {{{Kind::fingerprints, joined.path()}},
         true,
         joined.path() + ": fingerprints of texts as they are cannot be compared with those of segmented texts"},
        {{{Kind::fingerprints, future.path()}},
         true,
         "fingerprints of texts segmented by transform version 2; this program segments by version 1"},
    };
    for (const auto& c : cases) {
        const std::string got = run(c.sources, c.segment);
        EXPECT_NE(got.find(c.outcome), std::string::npos) << got;
    }
    const vorn::dedup::Result a = vorn::dedup::fingerprint_file(text.path(), 0, false, false);
    const vorn::dedup::Result b = vorn::dedup::fingerprint_file(text.path(), 0, false, true);
    EXPECT_EQ(a.record->segment, 0u);
    EXPECT_EQ(b.record->segment, 1u);
    EXPECT_EQ(a.record->words, 1u);
    EXPECT_EQ(b.record->words, 9u);

    // Shingle sets written for segmented records are read for them only.
    char dir[] = "/tmp/dedup_readers_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string stored = std::string(dir) + "/fp";
    for (std::uint32_t version : {0u, 1u}) {
        std::FILE* f = std::fopen(vorn::dedup::shingle_file_for(stored).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        vorn::dedup::ShingleSetWriter writer({f}, version);
        Record r = *b.record;
        r.segment = version;
        r.shingle_set = {1, 2, 3};
        writer.write(r);
        writer.finish();
        std::fclose(f);
        for (std::uint32_t wanted : {0u, 1u}) {
            r.segment = wanted;
            vorn::dedup::ShingleSetReader reader(stored);
            if (wanted == version) {
                EXPECT_NO_THROW(reader.read_for(r));
                EXPECT_EQ(r.shingle_set.size(), 3u);
            } else {
                EXPECT_THROW(reader.read_for(r), vorn::dedup::InputError);
            }
        }
    }
    std::remove(vorn::dedup::shingle_file_for(stored).c_str());
    ::rmdir(dir);
}

// Names are one document's each: the same id in two files becomes FILE:ID,
// a number and a string of the same digits in one file FILE:LINE, a
// document without an id FILE:LINE; an id repeated in its own file is a
// repeat, named with both lines; a name still shared stays with the file
// that has it. Repeats come in number order.
TEST(DedupReaders, DocumentNames) {
    auto doc = [](std::string id, IdKind kind, std::string origin, std::uint64_t line) {
        Record r;
        r.id = std::move(id);
        r.id_kind = kind;
        r.origin = std::move(origin);
        r.line = line;
        return r;
    };
    vorn::dedup::DocumentTable table;
    const std::vector<Record> docs = {
        doc("0", IdKind::text, "a.jsonl", 1),  doc("1", IdKind::number, "a.jsonl", 2),
        doc("1", IdKind::text, "a.jsonl", 3),  doc("0", IdKind::text, "b.jsonl", 1),
        doc("x", IdKind::text, "b.jsonl", 2),  doc("", IdKind::line, "b.jsonl", 3),
        doc("0", IdKind::text, "a.jsonl", 9),  doc("a.jsonl:0", IdKind::file, "", 0),
        doc("x", IdKind::file, "", 0),         doc("x", IdKind::file, "", 0),
        doc("b.jsonl:3", IdKind::file, "", 0),
    };
    for (const Record& r : docs) table.add(r);
    std::vector<std::pair<unsigned, std::string>> repeats;
    table.settle_names([&](vorn::dedup::DocNumber d, const std::string& why) { repeats.emplace_back(d, why); });
    const std::vector<std::pair<unsigned, std::string>> expected_repeats = {
        {5, "\"b.jsonl:3\" (b.jsonl line 3): a name another document has"},
        {6, "\"0\" (a.jsonl line 9): id seen before, on line 1"},
        {9, "\"x\": id seen before"}};
    EXPECT_EQ(repeats, expected_repeats);
    const std::vector<std::string> names = {"a.jsonl:1", "a.jsonl:2", "a.jsonl:3", "b.jsonl:0", "b.jsonl:x", "",
                                            "",          "a.jsonl:0", "x",         "",          "b.jsonl:3"};
    for (unsigned d = 0; d < names.size(); ++d) {
        if (!names[d].empty()) {
            EXPECT_EQ(table.id(d), names[d]) << d;
        }
    }
}

std::string compress(const std::string& data, Compression c) {
    std::FILE* f = std::tmpfile();
    {
        vorn::dedup::CompressedWriter w(f, c);
        // In uneven pieces, so that both the buffered and the direct paths run.
        for (std::size_t at = 0; at < data.size(); at += 7919) w.write(std::string_view(data).substr(at, 7919));
        w.finish();
    }
    std::string out(static_cast<std::size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    return out;
}

struct Decoded {
    std::string data;
    std::string error;  // empty when the input was read to its end
};

Decoded decode(const std::string& bytes, std::size_t chunk = 4096) {
    MemFile file(bytes);
    vorn::dedup::Input in = vorn::dedup::Input::open(file.path());
    Decoded out;
    std::string buf(chunk, '\0');
    try {
        while (std::size_t n = in.read(buf.data(), buf.size())) out.data.append(buf, 0, n);
    } catch (const vorn::dedup::InputError& e) {
        // Named "corpus" rather than by the temporary file's path.
        out.error = "corpus" + std::string(e.what()).substr(e.where().size());
    }
    return out;
}

std::string sample_text(std::size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    const char* words[] = {"near", "duplicate", "text", "über", "中文", "line\n", "the", "of"};
    std::string s;
    while (s.size() < bytes) s += std::string(words[random() % 8]) + " ";
    s.resize(bytes);
    return s;
}

// Each format back to its bytes: empty, a few bytes, past the buffers, and
// streams joined one after another (`cat a.gz b.gz`), read in large and
// one-byte steps; an uncompressed input comes through as it is.
TEST(DedupReaders, CompressedRoundTrips) {
    const std::vector<std::string> inputs = {"", "x", sample_text(70000, 1), sample_text(1 << 20, 2)};
    for (Compression c : {Compression::gzip, Compression::zstd}) {
        SCOPED_TRACE(vorn::dedup::compression_name(c));
        for (const std::string& data : inputs) {
            const std::string packed = compress(data, c);
            EXPECT_EQ(vorn::dedup::compression_of(packed), c);
            const Decoded d = decode(packed);
            EXPECT_EQ(d.error, "");
            EXPECT_TRUE(d.data == data) << data.size();
        }
        const Decoded joined = decode(compress(inputs[2], c) + compress("", c) + compress(inputs[1], c), 1);
        EXPECT_EQ(joined.error, "");
        EXPECT_TRUE(joined.data == inputs[2] + inputs[1]);
    }
    for (const std::string plain : {"", "\x1f", "\x28\xb5\x2f", "plain text\n"}) EXPECT_EQ(decode(plain).data, plain);
    EXPECT_EQ(vorn::dedup::compression_for_name("out.jsonl.gz"), Compression::gzip);
    EXPECT_EQ(vorn::dedup::compression_for_name("out.zst"), Compression::zstd);
    EXPECT_EQ(vorn::dedup::compression_for_name("out.gz.jsonl"), Compression::none);
}

// Cut anywhere, a stream says so, naming the file and the byte; a changed
// byte anywhere either gives the exact data back (a header field that does
// not touch it) or is refused: damage is never decoded into other text.
TEST(DedupReaders, CompressedDamageAndCuts) {
    const std::string data = sample_text(20000, 3);
    for (Compression c : {Compression::gzip, Compression::zstd}) {
        SCOPED_TRACE(vorn::dedup::compression_name(c));
        const std::string packed = compress(data, c);
        // (Shorter than its magic number, it is no compressed stream at all.)
        for (std::size_t cut = vorn::dedup::MAGIC_BYTES; cut < packed.size(); cut += cut < 64 ? 1 : 97) {
            const Decoded d = decode(packed.substr(0, cut));
            SCOPED_TRACE(cut);
            EXPECT_NE(d.error.find("corpus: damaged "), std::string::npos) << d.error;
            EXPECT_NE(d.error.find(" at byte "), std::string::npos) << d.error;
            EXPECT_LT(d.data.size(), data.size());
        }
        for (std::size_t at = 0; at < packed.size(); at += at < 64 ? 1 : 53) {
            std::string damaged = packed;
            damaged[at] = static_cast<char>(damaged[at] ^ 0x41);
            const Decoded d = decode(damaged);
            SCOPED_TRACE(at);
            if (d.error.empty()) {
                EXPECT_TRUE(d.data == data || at < vorn::dedup::MAGIC_BYTES);
            } else {
                EXPECT_NE(d.error.find("damaged"), std::string::npos) << d.error;
            }
        }
    }
}

// JSON Lines, lists and text files read compressed give what they give
// uncompressed; a damaged JSON Lines file stops the run with its name and
// offset, and the line the damage cut short is never handed on.
TEST(DedupReaders, CompressedSourcesThroughIt) {
    std::string jsonl;
    for (int i = 0; i < 2000; ++i) {
        jsonl += "{\"id\":" + std::to_string(i) + ",\"text\":\"" + sample_text(100, static_cast<unsigned>(i)) + "\"}\n";
    }
    for (std::size_t k = 0; k < jsonl.size(); ++k) {
        if (jsonl[k] == '\n' && jsonl[k + 1] != '{' && k + 1 < jsonl.size()) jsonl[k] = ' ';
    }
    const MemFile doc(compress("a text of its own\n", Compression::zstd));
    const std::string list = doc.path() + "\n";
    auto items = [](const std::string& path, vorn::dedup::Source::Kind kind, std::string* error) {
        vorn::dedup::Corpus corpus;
        corpus.sources.push_back({kind, path});
        std::vector<std::string> out;
        try {
            vorn::dedup::read_sources(corpus, [&](vorn::dedup::Item&& t) {
                out.push_back(t.kind == vorn::dedup::Item::Kind::file ? t.name : t.data);
            });
        } catch (const vorn::dedup::InputError& e) {
            *error = e.what();
        }
        return out;
    };
    using Kind = vorn::dedup::Source::Kind;
    for (Compression c : {Compression::gzip, Compression::zstd}) {
        SCOPED_TRACE(vorn::dedup::compression_name(c));
        std::string error;
        const MemFile plain(jsonl), packed(compress(jsonl, c));
        const std::vector<std::string> expected = items(plain.path(), Kind::jsonl, &error);
        ASSERT_EQ(expected.size(), 2000u);
        EXPECT_EQ(items(packed.path(), Kind::jsonl, &error), expected);
        EXPECT_EQ(items(MemFile(compress(list, c)).path(), Kind::list, &error), std::vector<std::string>{doc.path()});
        EXPECT_EQ(error, "");

        std::string cut = compress(jsonl, c);
        cut.resize(cut.size() * 2 / 3);
        const MemFile damaged(cut);
        const std::vector<std::string> got = items(damaged.path(), Kind::jsonl, &error);
        EXPECT_NE(error.find(damaged.path() + ": damaged "), std::string::npos) << error;
        ASSERT_LT(got.size(), expected.size());
        for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], expected[k]);
    }
    const vorn::dedup::Result r = vorn::dedup::fingerprint_file(doc.path(), 0);
    ASSERT_TRUE(r.record) << r.error;
    EXPECT_EQ(r.record->words, 5u);
    // The size limit applies to the text, not to what it takes on disk.
    const MemFile big(compress(sample_text(100000, 9), Compression::gzip));
    EXPECT_NE(vorn::dedup::fingerprint_file(big.path(), 50000).error.find("larger than"), std::string::npos);
}

}  // namespace
