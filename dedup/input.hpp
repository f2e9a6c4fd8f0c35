// Byte input for the readers: a file or standard input ("-"), whole or a
// line at a time. Every reader of the engine opens its inputs here.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vorn::dedup {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != stdin) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// `name` opened for reading ("-": standard input, never closed); null with
// errno set when it cannot be.
File open_input(const std::string& name);

// "NAME: WHAT: reason" for the error number of a failed call.
std::string io_error(const std::string& name, const char* what, int err);

// Lines of any length through fread; the line feed is dropped and a last
// line without one still counts. `prefix` holds bytes already taken from
// the file.
class LineReader {
public:
    explicit LineReader(std::FILE* f, std::string prefix = {}) : f_(f), buf_(std::move(prefix)) {}

    bool next(std::string& line);

private:
    std::FILE* f_;
    std::string buf_;
    std::size_t pos_ = 0, scanned_ = 0;
    bool eof_ = false;
};

// The whole file ("-": standard input); nullopt with `error` set ("NAME:
// cannot open: reason") when it cannot be read.
std::optional<std::string> read_file(const std::string& name, std::string& error);

}  // namespace vorn::dedup
