// Where a file lives, by its device and inode: what tells one file reached
// by two paths (links, a second name) from two files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vorn::dedup {

// Two paths with the same identity are one file.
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

}  // namespace vorn::dedup
