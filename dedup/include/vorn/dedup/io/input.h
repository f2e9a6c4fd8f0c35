// Byte input for the readers: a file or standard input ("-"), whole, a line
// at a time or in chunks. Every reader of the engine takes its bytes from an
// Input, which decodes gzip and zstd data (told by its first bytes) as it
// reads, or ahead of it on threads of its own, so every kind of input may
// come compressed.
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
    // The bytes `source` gives (0 at the end), never decoded, named `name`;
    // what `source` throws passes through read().
    static Input of(std::function<std::size_t(char*, std::size_t)> source, std::string name);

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
    const std::string& name() const;
    // What the input turned out to be, once read() has been called.
    Compression compression() const;
    // Whether the input is compressed (its first bytes are read to tell).
    bool compressed();
    // Hands every byte read() gives to `sink` before read() returns it (an
    // exception from `sink` passes through read()).
    void copy_to(std::function<void(const char*, std::size_t)> sink) { copy_ = std::move(sink); }

    // Before the first read(): a compressed input is decoded from then on
    // ahead of read(), on threads of its own, so that decoding overlaps with
    // whatever the reader does with the bytes: gzip, and zstd from a pipe,
    // on one thread; a zstd file frame by frame on up to `threads` (a file
    // of one frame still takes one thread that does nothing else). read()
    // gives the same bytes, then throws the same failure, as without (the
    // byte of the file that damage is reported at can differ by up to a
    // read, the decoder having been handed its input in other pieces). An
    // uncompressed input is read as before. A decoding thread the system
    // will not start throws std::system_error ("cannot start a thread"),
    // here for the first and from read() for the others, as a ThreadGroup
    // does (threads.h).
    void decode_ahead(unsigned threads);

    // Whether read() has bytes to give (or an end or failure to report)
    // without waiting for a writer: a reader that has something to work on
    // does not wait for more from a slow pipe. Always, for a regular file.
    bool ready();

    // What the input is; nullopt when that cannot be told.
    std::optional<FileIdentity> identity() const;
    // The size of an uncompressed regular file; nullopt for anything else
    // (a pipe, a device, compressed data).
    std::optional<std::uint64_t> regular_size();
    // Up to `n` bytes of the file itself at `offset` (pread: from any
    // thread at once, leaving read()'s place alone), never decoded; 0 at its
    // end. For an input with a file, not Input::of(). Throws InputError as
    // a failed read() does ("NAME: cannot read: reason"), not kept.
    std::size_t read_at(char* buf, std::size_t n, std::uint64_t offset) const;
    // Whether opening the same name again gives the same bytes: a named
    // regular file, compressed or not (standard input is read once).
    bool readable_again() const;

private:
    struct Stream;
    struct Ahead;
    Input(int fd, bool owned, std::string name);
    // f(), its InputError kept for every later call to throw again.
    template <class F>
    auto guarded(F&& f);

    std::unique_ptr<Stream> stream_;    // the file and its decoding
    std::unique_ptr<Ahead> ahead_;      // the threads decoding ahead, when they do
    std::optional<InputError> failed_;  // what every read throws once one failed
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
    // Whether next() can give a line without reading more.
    bool holds_line() const;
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
