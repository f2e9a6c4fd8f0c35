// Compressed inputs and outputs: gzip and zstd written and read back at the
// buffer's edges and joined, every kind of source read through them, and
// damaged or cut data refused with its file and offset, its last line unused.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "dedup/compression.hpp"
#include "dedup/documents.hpp"
#include "dedup/input.hpp"
#include "dedup/sources.hpp"

namespace {

using vorn::dedup::Compression;

// A file in memory, by its /proc path.
class MemFile {
public:
    explicit MemFile(const std::string& bytes) : fd_(::memfd_create("dedup_compression", MFD_CLOEXEC)) {
        EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ~MemFile() { ::close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

std::string compress(const std::string& data, Compression c) {
    std::FILE* f = std::tmpfile();
    {
        vorn::dedup::CompressedWriter w(f, c);
        // In uneven pieces, so that both the buffered and the direct paths run.
        for (std::size_t at = 0; at < data.size(); at += 7919) w.write(std::string_view(data).substr(at, 7919));
        EXPECT_TRUE(w.finish());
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
    std::optional<vorn::dedup::Input> in = vorn::dedup::Input::open(file.path());
    Decoded out;
    std::string buf(chunk, '\0');
    while (std::size_t n = in->read(buf.data(), buf.size())) out.data.append(buf, 0, n);
    if (in->error() != 0) out.error = in->error_message("corpus");
    return out;
}

std::string text(std::size_t bytes, unsigned seed) {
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
TEST(DedupCompression, RoundTrips) {
    const std::vector<std::string> inputs = {"", "x", text(70000, 1), text(1 << 20, 2)};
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
TEST(DedupCompression, DamageAndCuts) {
    const std::string data = text(20000, 3);
    for (Compression c : {Compression::gzip, Compression::zstd}) {
        SCOPED_TRACE(vorn::dedup::compression_name(c));
        const std::string packed = compress(data, c);
        // (Shorter than its magic number, it is no compressed stream at all.)
        for (std::size_t cut = vorn::dedup::kMagicBytes; cut < packed.size(); cut += cut < 64 ? 1 : 97) {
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
                EXPECT_TRUE(d.data == data || at < vorn::dedup::kMagicBytes);
            } else {
                EXPECT_NE(d.error.find("damaged"), std::string::npos) << d.error;
            }
        }
    }
}

// JSON Lines, lists and text files read compressed give what they give
// uncompressed; a damaged JSON Lines file stops the run with its name and
// offset, and the line the damage cut short is never handed on.
TEST(DedupCompression, SourcesThroughIt) {
    std::string jsonl;
    for (int i = 0; i < 2000; ++i) {
        jsonl += "{\"id\":" + std::to_string(i) + ",\"text\":\"" + text(100, static_cast<unsigned>(i)) + "\"}\n";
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
    const MemFile big(compress(text(100000, 9), Compression::gzip));
    EXPECT_NE(vorn::dedup::fingerprint_file(big.path(), 50000).error.find("larger than"), std::string::npos);
}

}  // namespace
