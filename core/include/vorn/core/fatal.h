// Fatal failures: the library reports what no status code can cover by a
// diagnostic on standard error and abort. Nothing here allocates, so these
// paths work when memory is exhausted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::core {

// Writes `message` and a line feed to standard error, then aborts.
[[noreturn]] void fatal(std::string_view message) noexcept;

// "memory allocation of N bytes failed", then abort.
[[noreturn]] void allocation_failed(std::size_t bytes) noexcept;

// A buffer size that cannot be represented.
[[noreturn]] void capacity_overflow() noexcept;

// A failed equality assertion: the message, then the two values.
[[noreturn]] void assert_eq_failed(std::string_view message, std::uint64_t left, std::uint64_t right) noexcept;

// For checks that hold by construction; a violation is a defect.
#define VORN_CHECK(cond, message)                                       \
    do {                                                                \
        if (__builtin_expect(!(cond), 0)) ::vorn::core::fatal(message); \
    } while (0)

// a * b, or the fatal capacity overflow.
inline std::size_t checked_mul(std::size_t a, std::size_t b) noexcept {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r)) capacity_overflow();
    return r;
}

// a + b, or the fatal capacity overflow.
inline std::size_t checked_add(std::size_t a, std::size_t b) noexcept {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r)) capacity_overflow();
    return r;
}

}  // namespace vorn::core
