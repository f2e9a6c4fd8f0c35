// gzip and zstd streams: an input is recognised by its first bytes and
// decoded as it is read (input.h); an output is compressed when its file
// name asks for it. Both go through Debian's zlib and libzstd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/dedup/io/safe_file.h"

namespace vorn::dedup {

enum class Compression { none, gzip, zstd };

// The most leading bytes that tell the formats apart.
inline constexpr std::size_t MAGIC_BYTES = 4;

// What an input starting with `head` is (fewer than MAGIC_BYTES only at the
// end of the input).
Compression compression_of(std::string_view head);
// What a file name's ending asks for: ".gz" gzip, ".zst" zstd.
Compression compression_for_name(std::string_view path);
const char* compression_name(Compression c);

// The level an output is compressed at unless asked otherwise: gzip 6,
// zstd 1.
int default_compression_level(Compression c);
// Why `level` is no level of `c` (gzip: 1 to 9; zstd: its negative fast
// levels down to ZSTD_minCLevel(), and 1 to ZSTD_maxCLevel()), or nullopt.
std::optional<std::string> compression_level_problem(Compression c, int level);

// One compressed stream (gzip: any number of members one after another;
// zstd: any number of frames) turned back into its bytes.
class Decompressor {
public:
    static std::unique_ptr<Decompressor> make(Compression c);
    virtual ~Decompressor() = default;

    struct Step {
        std::size_t consumed = 0;  // of the compressed bytes given
        std::size_t produced = 0;  // into the output
        bool damaged = false;      // then `problem` says how
        std::string problem;
    };
    // Decodes what it can of `in` into `out` (`in_n` may be 0 to take out
    // what is still held).
    virtual Step step(const char* in, std::size_t in_n, char* out, std::size_t out_n) = 0;
    // Whether the bytes given so far end inside a member or frame.
    virtual bool inside() const = 0;
};

// Bytes onto a sink, compressed as asked. The sink's stream stays the
// caller's. A failed write throws OutputError naming the sink.
class CompressedWriter {
public:
    // `level` is one compression_level_problem() accepts; nullopt: the default.
    CompressedWriter(Sink out, Compression c, std::optional<int> level = std::nullopt);
    ~CompressedWriter();
    CompressedWriter(const CompressedWriter&) = delete;
    CompressedWriter& operator=(const CompressedWriter&) = delete;

    void write(std::string_view bytes);
    // Ends the compressed stream and flushes.
    void finish();

private:
    struct State;
    void pump(const char* p, std::size_t n, bool end);
    void hand_on(const char* p, std::size_t n);

    Sink out_;
    Compression c_;
    std::unique_ptr<State> state_;
    std::string buf_;  // bytes gathered, not yet handed on
};

}  // namespace vorn::dedup
