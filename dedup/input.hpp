// Byte input for the readers: a file or standard input ("-"), whole, a line
// at a time or in chunks. Every reader of the engine takes its bytes from an
// Input, so whatever turns the bytes on disk into the bytes read (a
// decompressor) has this one place to go.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vorn::dedup {

// Where a file lives: two paths with the same identity are one file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& f) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(f.device) * 0x9E3779B97F4A7C15u ^
                                          static_cast<std::uint64_t>(f.inode));
    }
};

// The three bytes of a UTF-8 byte-order mark. At the start of an input it
// marks the encoding and is not part of the content: the readers drop it.
inline constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

class Input {
public:
    // `name` opened for reading ("-": standard input, which is never
    // closed); nullopt with errno set when it cannot be.
    static std::optional<Input> open(const std::string& name);

    Input(Input&& other) noexcept : fd_(other.fd_), owned_(other.owned_), error_(other.error_) { other.owned_ = false; }
    Input& operator=(Input&&) = delete;
    Input(const Input&) = delete;
    ~Input();

    // Up to `n` bytes into `buf`: 0 at the end, or after a failed read
    // (then error() is its errno).
    std::size_t read(char* buf, std::size_t n);
    int error() const { return error_; }

    // What the input is; nullopt (errno set) when that cannot be told.
    std::optional<FileIdentity> identity() const;
    // The size of a regular file; nullopt for anything else (a pipe, a device).
    std::optional<std::uint64_t> regular_size() const;

private:
    Input(int fd, bool owned) : fd_(fd), owned_(owned) {}

    int fd_;
    bool owned_;
    int error_ = 0;
};

// "NAME: WHAT: reason" for the error number of a failed call.
std::string io_error(const std::string& name, const char* what, int err);

// A byte count in the largest unit that holds it whole: "64 MiB",
// "1536 KiB", "1000 bytes".
std::string byte_size(std::uint64_t bytes);

// Lines (or entries ending in another separator) of any length up to a
// limit; the separator is dropped and a last line without one still counts.
// A line longer than the limit is not kept: next() gives it empty with
// overlong() set, having passed over its bytes. A byte-order mark at the
// start of the input is dropped when `drop_bom`.
class LineReader {
public:
    LineReader(Input& in, std::uint64_t limit, char separator = '\n', bool drop_bom = true, std::string prefix = {});

    bool next(std::string& line);
    bool overlong() const { return overlong_; }
    // The number of the line next() gave last, from 1.
    std::size_t number() const { return number_; }

private:
    bool fill();

    Input& in_;
    std::uint64_t limit_;
    char separator_;
    bool drop_bom_;
    std::string buf_;
    std::size_t pos_ = 0, scanned_ = 0, number_ = 0;
    bool eof_ = false, started_ = false, overlong_ = false;
};

// The whole of a file ("-": standard input) without a leading byte-order
// mark, or why not: `error` is "NAME: cannot open: reason", "NAME: cannot
// read: reason" or, past `limit` bytes (0: no limit), "NAME: larger than
// LIMIT (--max-bytes)".
std::optional<std::string> read_file(const std::string& name, std::uint64_t limit, std::string& error);

}  // namespace vorn::dedup
