#include "vorn/core/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vorn::core {
namespace {

void write_all(const char* p, std::size_t n) noexcept {
    while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;  // nothing more can be done about a broken stderr
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void write_str(std::string_view s) noexcept { write_all(s.data(), s.size()); }

void write_u64(std::uint64_t v) noexcept {
    char digits[20];
    std::size_t i = sizeof digits;
    do {
        digits[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    write_all(digits + i, sizeof digits - i);
}

}  // namespace

void fatal(std::string_view message) noexcept {
    write_str(message);
    write_str("\n");
    std::abort();
}

void allocation_failed(std::size_t bytes) noexcept {
    write_str("memory allocation of ");
    write_u64(bytes);
    write_str(" bytes failed\n");
    std::abort();
}

void capacity_overflow() noexcept { fatal("capacity overflow"); }

void assert_eq_failed(std::string_view message, std::uint64_t left, std::uint64_t right) noexcept {
    write_str("assertion `left == right` failed: ");
    write_str(message);
    write_str("\n  left: ");
    write_u64(left);
    write_str("\n right: ");
    write_u64(right);
    write_str("\n");
    std::abort();
}

}  // namespace vorn::core
