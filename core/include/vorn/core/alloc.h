// The library's one allocator over the C heap, and the growable buffer that
// every module uses instead of std::vector (whose failures would throw).
// Failure is never returned: an allocation that cannot be had, or a size that
// cannot be represented, ends the process (vorn/core/fatal.h).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorn/core/fatal.h"

namespace vorn::core {

// Sizes above PTRDIFF_MAX cannot be addressed as one object.
inline constexpr std::size_t MAX_ALLOC_BYTES = static_cast<std::size_t>(PTRDIFF_MAX);

// Buffers of this size or more are huge-page aligned (below).
inline constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
inline constexpr std::size_t LARGE_ALLOC_BYTES = 2 * HUGE_PAGE;

// `bytes` rounded up to whole huge pages.
constexpr std::size_t huge_pages_for(std::size_t bytes) noexcept { return (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1); }

// Asks the operating system to back the whole 2 MiB pages inside a large
// buffer with huge pages. Such a buffer (a text, a canonical stream) is
// written from end to end, and fresh memory costs a page fault per page
// first written: one per 2 MiB instead of 512 is most of the difference
// between one large text and the same bytes in small documents, whose
// buffers the C heap recycles. Only advice: where huge pages are not to be
// had, nothing changes.
inline void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    if (bytes < LARGE_ALLOC_BYTES) return;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(HUGE_PAGE - 1);
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// malloc of `bytes` (> 0), or null when it cannot be had: for a caller that
// must report running out rather than end (the dedup engine), which hands
// the buffer to the library (Vec::adopt). A large buffer starts and ends on
// huge-page boundaries, so that the advice covers all of it: where malloc
// places it, the part before its first boundary and the part after its last
// (up to 2 MiB each) would fault in 4 KiB pages, a third of a 7 MB buffer or
// more. The rest of the last huge page is address space only until it is
// written, and free() takes the buffer back as any other.
inline void* try_allocate(std::size_t bytes) noexcept {
    if (bytes > MAX_ALLOC_BYTES) return nullptr;
    if (bytes < LARGE_ALLOC_BYTES) return std::malloc(bytes);
    const std::size_t whole = huge_pages_for(bytes);
    void* p = std::aligned_alloc(HUGE_PAGE, whole);
    if (p != nullptr) advise_huge_pages(p, whole);
    return p;
}

// try_allocate(), or a fatal failure.
inline void* allocate(std::size_t bytes) noexcept {
    if (bytes > MAX_ALLOC_BYTES) capacity_overflow();
    void* p = try_allocate(bytes);
    if (p == nullptr) allocation_failed(bytes);
    return p;
}

// realloc to `bytes` (> 0), or a fatal failure.
inline void* reallocate(void* p, std::size_t bytes) noexcept {
    if (bytes > MAX_ALLOC_BYTES) capacity_overflow();
    void* q = std::realloc(p, bytes);
    if (q == nullptr) allocation_failed(bytes);
    advise_huge_pages(q, bytes);
    return q;
}

inline void release(void* p) noexcept { std::free(p); }

// A move-only growable array of trivially copyable values on the C heap.
// Capacity 0 owns no memory. Growth is amortised doubling to at least 4
// slots; exact reservations allocate exactly what is asked.
template <class T>
class Vec {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Vec() noexcept = default;
    Vec(const Vec&) = delete;
    Vec& operator=(const Vec&) = delete;
    Vec(Vec&& o) noexcept
        : ptr_(std::exchange(o.ptr_, nullptr)), len_(std::exchange(o.len_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    Vec& operator=(Vec&& o) noexcept {
        if (this != &o) {
            release(ptr_);
            ptr_ = std::exchange(o.ptr_, nullptr);
            len_ = std::exchange(o.len_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    ~Vec() { release(ptr_); }

    // An empty buffer with room for exactly `n` values.
    static Vec with_capacity(std::size_t n) noexcept {
        Vec v;
        v.set_capacity(n);
        return v;
    }

    // An empty buffer over storage the caller allocated (try_allocate) with
    // room for `n` values, which it now owns.
    static Vec adopt(T* storage, std::size_t n) noexcept {
        Vec v;
        v.ptr_ = storage;
        v.cap_ = storage == nullptr ? 0 : n;
        return v;
    }

    T* data() noexcept { return ptr_; }
    const T* data() const noexcept { return ptr_; }
    std::size_t size() const noexcept { return len_; }
    std::size_t capacity() const noexcept { return cap_; }
    bool empty() const noexcept { return len_ == 0; }
    T& operator[](std::size_t i) noexcept { return ptr_[i]; }
    const T& operator[](std::size_t i) const noexcept { return ptr_[i]; }
    T* begin() noexcept { return ptr_; }
    T* end() noexcept { return ptr_ + len_; }
    const T* begin() const noexcept { return ptr_; }
    const T* end() const noexcept { return ptr_ + len_; }
    std::span<T> span() noexcept { return {ptr_, len_}; }
    std::span<const T> span() const noexcept { return {ptr_, len_}; }

    void push(T value) noexcept {
        if (len_ == cap_) grow(1);
        ptr_[len_++] = value;
    }

    void extend(const T* values, std::size_t n) noexcept {
        if (n == 0) return;
        if (cap_ - len_ < n) grow(n);
        std::memcpy(ptr_ + len_, values, n * sizeof(T));
        len_ += n;
    }

    // Room for at least `additional` more values, growing by doubling.
    void reserve(std::size_t additional) noexcept {
        if (cap_ - len_ < additional) grow(additional);
    }

    // Room for exactly `additional` more values when growth is needed.
    void reserve_exact(std::size_t additional) noexcept {
        if (cap_ - len_ < additional) set_capacity(checked_add(len_, additional));
    }

    // Appends `n` values without initialising them; returns the first.
    T* extend_uninit(std::size_t n) noexcept {
        reserve(n);
        T* p = ptr_ + len_;
        len_ += n;
        return p;
    }

    // Capacity down to the length, so that the storage is exactly as long as
    // its contents.
    void shrink_to_fit() noexcept { set_capacity(len_); }

    void truncate(std::size_t n) noexcept {
        if (n < len_) len_ = n;
    }
    void clear() noexcept { len_ = 0; }

    // Hands the storage over; the caller frees it with free().
    T* into_raw() noexcept {
        len_ = cap_ = 0;
        return std::exchange(ptr_, nullptr);
    }

private:
    void grow(std::size_t additional) noexcept {
        std::size_t required = checked_add(len_, additional);
        std::size_t doubled = cap_ > MAX_ALLOC_BYTES / 2 ? required : cap_ * 2;
        std::size_t next = required > doubled ? required : doubled;
        set_capacity(next < 4 ? 4 : next);
    }

    void set_capacity(std::size_t n) noexcept {
        if (n == cap_) return;
        if (n == 0) {
            release(ptr_);
            ptr_ = nullptr;
            cap_ = 0;
            return;
        }
        std::size_t bytes = checked_mul(n, sizeof(T));
        ptr_ = static_cast<T*>(ptr_ == nullptr ? allocate(bytes) : reallocate(ptr_, bytes));
        cap_ = n;
    }

    T* ptr_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
};

// Owned UTF-8 or binary bytes.
using Bytes = Vec<std::uint8_t>;

inline std::string_view as_view(const Bytes& b) noexcept { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace vorn::core
