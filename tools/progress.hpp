// What a vorn-text command reports on standard error while it reads a
// corpus: skipped documents by name and, on a terminal, a progress line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "dedup/deduplicate.hpp"

namespace vorn_tools {

class Progress : public vorn::dedup::Observer {
public:
    explicit Progress(const char* command);

    void fingerprinted(std::size_t documents) override;
    void skipped(const std::string& message) override;
    void searching() override;
    // Removes the progress line before other output.
    void clear();

private:
    const char* command_;
    bool on_;
    std::chrono::steady_clock::time_point start_, last_{};
};

}  // namespace vorn_tools
