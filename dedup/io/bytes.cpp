// Byte counts for messages.
#include "vorn/dedup/io/bytes.h"

#include <cstddef>
#include <cstdio>

namespace vorn::dedup {

std::string byte_size(std::uint64_t bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::size_t unit = 0;
    std::uint64_t whole = bytes;
    while (whole >= 1024 && whole % 1024 == 0) {
        whole /= 1024;
        ++unit;
    }
    return std::to_string(whole) + " " + units[unit];
}

std::string human_bytes(std::uint64_t bytes) {
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    if (u == 0) {
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else {
        std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, units[u]);
    }
    return buf;
}

}  // namespace vorn::dedup
