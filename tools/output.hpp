// Where a command writes its result: standard output, or (--output FILE) a
// file that appears under its name only once it is complete. Until then it
// is written under a temporary name beside it, which an error or a signal
// (SIGINT, SIGTERM, SIGHUP) removes, so an interrupted run never leaves a
// cut file that looks whole.
#pragma once

#include <cstdio>
#include <string>

namespace vorn_tools {

class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    // Removes the temporary file of an output never committed.
    ~Output();

    // Standard output for an empty `path` or "-", else a temporary file
    // beside `path`; false with `error` set when it cannot be created.
    bool open(const std::string& path, std::string& error);
    std::FILE* stream() const { return stream_; }
    bool is_file() const { return !path_.empty(); }

    // Flushes; a file is then synced and closed, still under its temporary
    // name. False (errno set) when any step failed; the temporary is then
    // removed.
    bool finish();
    // finish(), then a file is renamed to its path: false (errno set), and
    // the temporary removed, when any step failed.
    bool commit();

private:
    void discard();

    std::FILE* stream_ = stdout;
    std::size_t slot_ = 0;  // of the names a signal removes
    std::string path_, temporary_;
};

}  // namespace vorn_tools
