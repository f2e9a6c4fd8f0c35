// What a vorn-text command reports on standard error while it reads a
// corpus: skipped documents by name, with --verbose those that look like
// text without spaces, and on a terminal a progress line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "vorn/dedup/run/observer.h"

namespace vorn::tools {

class Progress : public vorn::dedup::Observer {
public:
    explicit Progress(const char* command, bool verbose = false);

    void fingerprinted(std::size_t documents) override;
    void skipped(const std::string& message) override;
    void searching() override;
    void unspaced(const vorn::dedup::Record& r) override;
    // The search is done; the output follows.
    void writing() { doing_ = "writing the output"; }
    // Removes the progress line before other output.
    void clear();
    // What the run is doing, kept current, for a message that stops it.
    const char* const& doing() const { return doing_; }

private:
    const char* command_;
    bool on_;
    bool verbose_;
    const char* doing_ = "reading the documents";
    std::chrono::steady_clock::time_point start_, last_{};
};

}  // namespace vorn::tools
