// Byte input for the readers: a file or standard input ("-"), whole, a line
// at a time or in chunks. Every reader of the engine takes its bytes from an
// Input, which decodes gzip and zstd data (told by its first bytes) as it
// reads, so every kind of input may come compressed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/dedup/io/compression.h"
#include "vorn/dedup/io/error.h"
#include "vorn/dedup/io/file_identity.h"

namespace vorn::dedup {

// The three bytes of a UTF-8 byte-order mark. At the start of an input it
// marks the encoding and is not part of the content: the readers drop it.
inline constexpr char BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";

class Input {
public:
    // `name` opened for reading ("-": standard input, which is never
    // closed). Throws InputError: "NAME: cannot open: reason".
    static Input open(const std::string& name);
    // `fd` read from its start as it is, never decoded, its failures named
    // `name`; the descriptor stays the caller's.
    static Input plain(int fd, std::string name);

    Input(Input&& other) noexcept;
    Input& operator=(Input&&) = delete;
    Input(const Input&) = delete;
    ~Input();

    // Up to `n` bytes into `buf`, decompressed when the input is compressed;
    // 0 at the end. Throws InputError: a read that failed ("NAME: cannot
    // read: reason"), or damaged compressed data ("NAME: damaged zstd data
    // at byte N of the file (M bytes decoded before it): reason", or "cut
    // short"); every later read throws it again.
    std::size_t read(char* buf, std::size_t n);
    const std::string& name() const { return name_; }
    // What the input turned out to be, once read() has been called.
    Compression compression() const { return compression_; }
    // Hands every byte read() gives to `sink` before read() returns it (an
    // exception from `sink` passes through read()).
    void copy_to(std::function<void(const char*, std::size_t)> sink) { copy_ = std::move(sink); }

    // What the input is; nullopt when that cannot be told.
    std::optional<FileIdentity> identity() const;
    // The size of an uncompressed regular file; nullopt for anything else
    // (a pipe, a device, compressed data).
    std::optional<std::uint64_t> regular_size();
    // Whether opening the same name again gives the same bytes: a named
    // regular file, compressed or not (standard input is read once).
    bool readable_again() const;

private:
    Input(int fd, bool owned, std::string name);
    std::size_t read_raw(char* buf, std::size_t n);
    std::size_t read_some(char* buf, std::size_t n);
    // Reads the first bytes, which say whether the input is compressed.
    void detect();
    std::size_t decode(char* buf, std::size_t n);
    [[noreturn]] void fail(InputError error);
    [[noreturn]] void damaged(const std::string& what);

    int fd_;
    bool owned_;
    std::string name_;
    std::optional<InputError> failed_;  // what every read throws once one failed
    bool detected_ = false;
    Compression compression_ = Compression::none;
    std::unique_ptr<Decompressor> decoder_;
    std::string pending_;  // bytes read from the file, not yet used
    std::size_t pending_pos_ = 0;
    bool raw_end_ = false;
    std::uint64_t raw_offset_ = 0;  // of pending_[pending_pos_] in the file
    std::uint64_t decoded_ = 0;
    std::function<void(const char*, std::size_t)> copy_;
};

// Lines (or entries ending in another separator) of any length up to a
// limit; the separator is dropped and a last line without one still counts.
// A line longer than the limit is not kept: next() gives it empty with
// overlong() set, having passed over its bytes. A byte-order mark at the
// start of the input is dropped when `drop_bom`.
class LineReader {
public:
    LineReader(Input& in, std::uint64_t limit, char separator = '\n', bool drop_bom = true, std::string prefix = {});

    bool next(std::string& line);
    // As next(string&), without a copy: `line` points into the reader's
    // buffer and stays valid until the next call.
    bool next(std::string_view& line);
    bool overlong() const { return overlong_; }
    // Whether the line next() gave last had its separator, which then
    // follows it in the buffer (all but a last line without one).
    bool separated() const { return separated_; }
    // The number of the line next() gave last, from 1.
    std::size_t number() const { return number_; }

private:
    bool fill();

    Input& in_;
    std::uint64_t limit_;
    char separator_;
    bool drop_bom_;
    std::string buf_;  // bytes [pos_, end_) read and not yet handed out
    std::size_t end_;
    std::size_t pos_ = 0, scanned_ = 0, number_ = 0;
    bool eof_ = false, started_ = false, overlong_ = false, separated_ = false;
};

// The whole of a file ("-": standard input) without a leading byte-order
// mark. Throws InputError as Input does, and past `limit` bytes (0: no
// limit) "NAME: larger than LIMIT (--max-bytes)".
std::string read_file(const std::string& name, std::uint64_t limit);

}  // namespace vorn::dedup
