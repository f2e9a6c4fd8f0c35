// Physical memory, the control group's limit and the process's own, from
// sysconf, cgroupfs and getrlimit.
#include "vorn/dedup/io/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace vorn::dedup {

namespace {

// A limit file's number; 0 for "max", a missing file or anything else.
std::size_t read_limit(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    try {
        return static_cast<std::size_t>(std::stoull(text));
    } catch (const std::exception&) {
        return 0;  // beyond 64 bits: no limit worth the name
    }
}

// The lowest limit on the way from the process's own group up to the root.
std::size_t cgroup_limit() {
    std::ifstream groups("/proc/self/cgroup");
    std::size_t lowest = 0;
    for (std::string line; std::getline(groups, line);) {
        // "0::/path" (version 2) or "N:memory:/path" (version 1, among others)
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string base, file;
        if (controllers.empty()) {
            base = "/sys/fs/cgroup";
            file = "/memory.max";
        } else if (controllers == "memory" || controllers.find("memory,") != std::string::npos ||
                   controllers.find(",memory") != std::string::npos) {
            base = "/sys/fs/cgroup/memory";
            file = "/memory.limit_in_bytes";
        } else {
            continue;
        }
        for (std::string path = line.substr(second + 1); !path.empty();) {
            if (const std::size_t limit = read_limit((path == "/" ? base : base + path) + file); limit != 0) {
                lowest = lowest == 0 ? limit : std::min(lowest, limit);
            }
            if (path == "/" || path.rfind('/') == std::string::npos) break;
            path.resize(path.rfind('/'));
            if (path.empty()) path = "/";
        }
    }
    return lowest;
}

// The lower of the address-space and data limits (ulimit -v, -d), which
// anonymous memory counts against; 0 for none.
std::size_t process_limit() {
    std::size_t lowest = 0;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit r{};
        if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) continue;
        const auto limit = static_cast<std::size_t>(r.rlim_cur);
        lowest = lowest == 0 ? limit : std::min(lowest, limit);
    }
    return lowest;
}

}  // namespace

std::size_t available_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    std::size_t lowest = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : 0;
    for (std::size_t limit : {cgroup_limit(), process_limit()}) {
        if (limit != 0) lowest = lowest == 0 ? limit : std::min(lowest, limit);
    }
    return lowest;
}

std::size_t default_memory_budget() { return std::max<std::size_t>(available_memory() / 4, std::size_t{64} << 20); }

}  // namespace vorn::dedup
