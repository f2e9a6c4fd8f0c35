// gzip through zlib, zstd through libzstd: stream decoding for the readers
// and stream encoding for the outputs.
#include "vorn/dedup/io/compression.h"

#include "vorn/dedup/io/threads.h"
#include "dedup/io/zstd_frames.h"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

namespace vorn::dedup {

namespace {

// RFC 1952: a gzip member starts with 1F 8B. RFC 8878: a zstd frame with
// 28 B5 2F FD, little-endian 0xFD2FB528.
constexpr unsigned char GZIP_MAGIC[2] = {0x1F, 0x8B};
constexpr unsigned char ZSTD_MAGIC[4] = {0x28, 0xB5, 0x2F, 0xFD};
// zlib's windowBits for a gzip wrapper (16 + the largest window).
constexpr int GZIP_WINDOW = 16 + MAX_WBITS;
// The default levels: gzip's usual one; zstd's fastest ordinary level, since
// fingerprinting runs at about twice the speed of its default level (3) on
// one core, and an output compressed slower than the corpus is fingerprinted
// would set the pace of the whole run (its negative levels are faster still,
// for --compression-level).
constexpr int GZIP_LEVEL = 6;
constexpr int ZSTD_LEVEL = 1;
constexpr std::size_t BUFFER = std::size_t{1} << 20;

bool starts_with(std::string_view head, const unsigned char* magic, std::size_t n) {
    if (head.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(head[i]) != magic[i]) return false;
    }
    return true;
}

// zlib counts in uInt: hand it at most that much at a time.
uInt clamp(std::size_t n) { return n > UINT_MAX ? UINT_MAX : static_cast<uInt>(n); }

class GzipDecompressor : public Decompressor {
public:
    GzipDecompressor() {
        if (inflateInit2(&z_, GZIP_WINDOW) != Z_OK) throw std::bad_alloc();
    }
    ~GzipDecompressor() override { inflateEnd(&z_); }

    Step step(const char* in, std::size_t in_n, char* out, std::size_t out_n) override {
        Step s;
        if (ended_) {
            if (in_n == 0) return s;
            inflateReset(&z_);  // another member follows
            ended_ = false;
        }
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        z_.avail_in = clamp(in_n);
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = clamp(out_n);
        const uInt had_in = z_.avail_in, had_out = z_.avail_out;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        s.consumed = had_in - z_.avail_in;
        s.produced = had_out - z_.avail_out;
        if (rc == Z_STREAM_END) {
            ended_ = true;
        } else if (rc == Z_MEM_ERROR) {
            throw std::bad_alloc();
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            s.damaged = true;
            s.problem = z_.msg != nullptr ? z_.msg : "invalid data";
        }
        return s;
    }
    bool inside() const override { return !ended_; }

private:
    z_stream z_{};
    bool ended_ = false;
};

class ZstdDecompressor : public Decompressor {
public:
    ZstdDecompressor() : d_(ZSTD_createDStream()) {
        if (d_ == nullptr) throw std::bad_alloc();
    }
    ~ZstdDecompressor() override { ZSTD_freeDStream(d_); }

    Step step(const char* in, std::size_t in_n, char* out, std::size_t out_n) override {
        ZSTD_inBuffer i{in, in_n, 0};
        ZSTD_outBuffer o{out, out_n, 0};
        const std::size_t rc = ZSTD_decompressStream(d_, &o, &i);
        Step s;
        s.consumed = i.pos;
        s.produced = o.pos;
        if (ZSTD_isError(rc)) {
            if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) throw std::bad_alloc();
            s.damaged = true;
            s.problem = ZSTD_getErrorName(rc);
        } else if (i.pos != 0 || o.pos != 0) {  // idle, it reports the next frame's header as due
            inside_ = rc != 0;
        }
        return s;
    }
    bool inside() const override { return inside_; }

private:
    ZSTD_DStream* d_;
    bool inside_ = true;
};

}  // namespace

Compression compression_of(std::string_view head) {
    if (starts_with(head, GZIP_MAGIC, sizeof GZIP_MAGIC)) return Compression::gzip;
    if (starts_with(head, ZSTD_MAGIC, sizeof ZSTD_MAGIC)) return Compression::zstd;
    // A skippable frame (0x184D2A50 to 0x184D2A5F) first, as pzstd writes.
    if (head.size() >= 4 && (static_cast<unsigned char>(head[0]) & 0xF0) == 0x50 &&
        head.substr(1, 3) == "\x2A\x4D\x18") {
        return Compression::zstd;
    }
    return Compression::none;
}

Compression compression_for_name(std::string_view path) {
    if (path.ends_with(".gz")) return Compression::gzip;
    if (path.ends_with(".zst")) return Compression::zstd;
    return Compression::none;
}

const char* compression_name(Compression c) {
    switch (c) {
        case Compression::gzip: return "gzip";
        case Compression::zstd: return "zstd";
        case Compression::none: break;
    }
    return "uncompressed";
}

std::uint64_t zstd_frame_size(const std::function<bool(std::uint64_t, char*, std::size_t)>& read_at, std::uint64_t at,
                              std::uint64_t end) {
    // RFC 8878: a skippable frame is its magic (0x184D2A5?), a 4-byte size and
    // that many bytes; a frame is its magic, a header the descriptor byte
    // sizes, blocks each after a 3-byte header (last-block bit, type, size;
    // a run-length block holds one byte), and a checksum when it says so.
    unsigned char head[8];
    const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(end - std::min(end, at), sizeof head));
    if (got < 6 || !read_at(at, reinterpret_cast<char*>(head), got)) return 0;
    auto le32 = [](const unsigned char* p) {
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    };
    const std::uint32_t magic = le32(head);
    std::uint64_t pos;
    if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {
        if (got < 8) return 0;
        pos = at + 8 + std::uint64_t{le32(head + 4)};
        return pos <= end ? pos - at : 0;
    }
    if (magic != 0xFD2FB528u) return 0;
    const unsigned descriptor = head[4];
    if ((descriptor & 0x08) != 0) return 0;  // the reserved bit
    const bool single_segment = (descriptor & 0x20) != 0;
    const unsigned dictionary_bytes[4] = {0, 1, 2, 4};
    const unsigned content_size_bytes[4] = {single_segment ? 1u : 0u, 2, 4, 8};
    pos = at + 5 + (single_segment ? 0 : 1) + dictionary_bytes[descriptor & 3] + content_size_bytes[descriptor >> 6];
    for (bool last = false; !last;) {
        unsigned char block[3];
        if (end - std::min(end, pos) < sizeof block || !read_at(pos, reinterpret_cast<char*>(block), sizeof block)) {
            return 0;
        }
        const std::uint32_t header =
            std::uint32_t{block[0]} | std::uint32_t{block[1]} << 8 | std::uint32_t{block[2]} << 16;
        last = (header & 1) != 0;
        const unsigned type = header >> 1 & 3;
        if (type == 3) return 0;
        pos += 3 + (type == 1 ? 1 : header >> 3);
    }
    pos += (descriptor & 0x04) != 0 ? 4 : 0;
    return pos <= end ? pos - at : 0;
}

int default_compression_level(Compression c) { return c == Compression::gzip ? GZIP_LEVEL : ZSTD_LEVEL; }

std::optional<std::string> compression_level_problem(Compression c, int level) {
    switch (c) {
        case Compression::gzip:
            if (level >= 1 && level <= 9) return std::nullopt;
            return "gzip levels run from 1 (fastest) to 9 (smallest)";
        case Compression::zstd:
            if (level != 0 && level >= ZSTD_minCLevel() && level <= ZSTD_maxCLevel()) return std::nullopt;
            return "zstd levels run from " + std::to_string(ZSTD_minCLevel()) + " (fastest) to -1 and from 1 to " +
                   std::to_string(ZSTD_maxCLevel()) + " (smallest)";
        case Compression::none: break;
    }
    return "an uncompressed output has no level";
}

std::unique_ptr<Decompressor> Decompressor::make(Compression c) {
    switch (c) {
        case Compression::gzip: return std::make_unique<GzipDecompressor>();
        case Compression::zstd: return std::make_unique<ZstdDecompressor>();
        case Compression::none: break;
    }
    return nullptr;
}

struct CompressedWriter::State {
    z_stream z{};
    ZSTD_CStream* zstd = nullptr;
    std::string out = std::string(BUFFER, '\0');
};

CompressedWriter::CompressedWriter(Sink out, Compression c, std::optional<int> level) : out_(std::move(out)), c_(c) {
    if (c_ == Compression::none) return;
    const int chosen = level.value_or(default_compression_level(c));
    state_ = std::make_unique<State>();
    if (c_ == Compression::gzip) {
        if (deflateInit2(&state_->z, chosen, Z_DEFLATED, GZIP_WINDOW, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::bad_alloc();
        }
    } else {
        state_->zstd = ZSTD_createCStream();
        if (state_->zstd == nullptr) throw std::bad_alloc();
        ZSTD_CCtx_setParameter(state_->zstd, ZSTD_c_compressionLevel, chosen);
        // A checksum per frame, as the zstd tool writes: damage is found, not decoded.
        ZSTD_CCtx_setParameter(state_->zstd, ZSTD_c_checksumFlag, 1);
        // Compressing on every core keeps a large output from running at one
        // core's pace; a library built without threads refuses, and then
        // compresses on this one.
        ZSTD_CCtx_setParameter(state_->zstd, ZSTD_c_nbWorkers, static_cast<int>(default_thread_count()));
    }
}

CompressedWriter::~CompressedWriter() {
    if (!state_) return;
    if (c_ == Compression::gzip) {
        deflateEnd(&state_->z);
    } else {
        ZSTD_freeCStream(state_->zstd);
    }
}

void CompressedWriter::pump(const char* p, std::size_t n, bool end) {
    State& s = *state_;
    if (c_ == Compression::gzip) {
        // zlib takes at most UINT_MAX bytes a call: a larger piece (a record
        // of over 4 GiB without --max-bytes) goes in parts, none of it lost.
        for (; n > UINT_MAX; p += UINT_MAX, n -= UINT_MAX) {
            pump(p, UINT_MAX, false);
        }
        z_stream& z = s.z;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
        z.avail_in = static_cast<uInt>(n);
        for (;;) {
            z.next_out = reinterpret_cast<Bytef*>(s.out.data());
            z.avail_out = clamp(s.out.size());
            const int rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_MEM_ERROR) throw std::bad_alloc();
            out_.write(s.out.data(), s.out.size() - z.avail_out);
            if (end ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) return;
        }
    }
    ZSTD_inBuffer i{p, n, 0};
    for (;;) {
        ZSTD_outBuffer o{s.out.data(), s.out.size(), 0};
        const std::size_t rc = ZSTD_compressStream2(s.zstd, &o, &i, end ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(rc)) throw std::bad_alloc();  // only an allocation can fail on valid use
        out_.write(s.out.data(), o.pos);
        if (end ? rc == 0 : i.pos == i.size) return;
    }
}

void CompressedWriter::hand_on(const char* p, std::size_t n) {
    if (c_ == Compression::none) {
        out_.write(p, n);
    } else {
        pump(p, n, false);
    }
}

void CompressedWriter::write(std::string_view bytes) {
    // Pieces are gathered into large ones: every call into a compressor
    // costs its own (a multithreaded one's more: it wakes its workers), and
    // a small output is compressed whole at the end (zstd then records its
    // size); uncompressed bytes go out in large writes. A piece as large as
    // the buffer goes as it is.
    if (buf_.size() + bytes.size() > BUFFER && !buf_.empty()) {
        hand_on(buf_.data(), buf_.size());
        buf_.clear();
    }
    if (bytes.size() >= BUFFER) return hand_on(bytes.data(), bytes.size());
    buf_ += bytes;
}

void CompressedWriter::finish() {
    if (c_ == Compression::none) {
        out_.write(buf_.data(), buf_.size());
    } else {
        pump(buf_.data(), buf_.size(), true);
    }
    buf_.clear();
    out_.flush();
}

}  // namespace vorn::dedup
