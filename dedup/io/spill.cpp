// The memory budget, budgeted memory from mmap, unnamed temporary files and
// the spool over them.
#include "dedup/io/spill.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "vorn/dedup/io/safe_file.h"

namespace vorn::dedup {

namespace {

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;

std::size_t round_to_pages(std::size_t bytes) {
    const std::size_t page = page_size();
    return (bytes + page - 1) / page * page;
}

// The buffer a spilled spool writes through: big enough that writes are
// few, small beside the budget.
std::size_t write_buffer_size(const MemoryBudget& budget) {
    return std::clamp<std::size_t>(budget.limit() / 64, 4096, std::size_t{1} << 20);
}

}  // namespace

std::size_t MemoryBudget::used() const {
    std::lock_guard lock(m_);
    return used_;
}

std::size_t MemoryBudget::peak() const {
    std::lock_guard lock(m_);
    return peak_;
}

std::size_t MemoryBudget::room() const {
    std::lock_guard lock(m_);
    return used_ >= limit_ ? 0 : limit_ - used_;
}

bool MemoryBudget::take(std::size_t n) {
    std::lock_guard lock(m_);
    if (used_ > limit_ || n > limit_ - used_) return false;
    used_ += n;
    peak_ = std::max(peak_, used_);
    return true;
}

void MemoryBudget::force(std::size_t n) {
    std::lock_guard lock(m_);
    used_ += n;
    peak_ = std::max(peak_, used_);
}

void MemoryBudget::give(std::size_t n) {
    std::lock_guard lock(m_);
    used_ -= std::min(n, used_);
}

Buffer::Buffer(Buffer&& other) noexcept
    : budget_(other.budget_),
      data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

bool Buffer::grow(std::size_t bytes) {
    if (bytes <= capacity_) return true;
    const std::size_t target = round_to_pages(bytes);
    if (!budget_->take(target - capacity_)) return false;
    resize(target);
    return true;
}

void Buffer::force_grow(std::size_t bytes) {
    if (bytes <= capacity_) return;
    const std::size_t target = round_to_pages(bytes);
    budget_->force(target - capacity_);
    resize(target);
}

void Buffer::shrink(std::size_t bytes) {
    const std::size_t target = round_to_pages(bytes);
    if (target >= capacity_) return;
    if (target == 0) {
        release();
        return;
    }
    void* p = mremap(data_, capacity_, target, 0);
    if (p == MAP_FAILED) return;  // keeps what it has
    budget_->give(capacity_ - target);
    capacity_ = target;
}

// Called with the budget already taken for the new size.
void Buffer::resize(std::size_t bytes) {
    void* p = capacity_ == 0 ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : mremap(data_, capacity_, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
        budget_->give(bytes - capacity_);
        throw std::bad_alloc();
    }
    data_ = static_cast<std::byte*>(p);
    capacity_ = bytes;
    // Large pages where the buffer is large: a fault per 2 MiB rather than
    // per 4 KiB, which is most of the cost of fresh memory. Only advice.
    if (bytes >= LARGE_PAGE) madvise(data_, bytes, MADV_HUGEPAGE);
}

void Buffer::release() {
    if (data_ == nullptr) return;
    munmap(data_, capacity_);
    budget_->give(capacity_);
    data_ = nullptr;
    capacity_ = 0;
}

std::string default_temporary_directory() {
    const char* env = std::getenv("TMPDIR");
    return env != nullptr && *env != '\0' ? env : "/tmp";
}

TempSpace::TempSpace(std::string dir) : dir_(dir.empty() ? default_temporary_directory() : std::move(dir)) {}

void TempSpace::check() { TempFile probe(*this); }

TempFile::TempFile(TempSpace& space)
    : space_(&space), fd_(open_unnamed_file<SpillError>(space.dir(), "cannot create a temporary file")) {}

TempFile::TempFile(TempFile&& other) noexcept
    : space_(other.space_), fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        space_ = other.space_;
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

TempFile::~TempFile() {
    if (fd_ >= 0) close(fd_);
}

void TempFile::fail(Error::Kind kind, const char* what, int err) const {
    throw system_failure<SpillError>(kind, space_->dir(), what, err);
}

void TempFile::append(const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = pwrite(fd_, p, std::min<std::size_t>(n, std::size_t{1} << 30), static_cast<off_t>(size_));
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(Error::Kind::write, "cannot write a temporary file", errno);
        }
        if (w == 0) fail(Error::Kind::write, "cannot write a temporary file", ENOSPC);
        const auto done = static_cast<std::size_t>(w);
        p += done;
        n -= done;
        size_ += done;
        space_->written_.fetch_add(done, std::memory_order_relaxed);
    }
}

void TempFile::read(std::uint64_t offset, void* out, std::size_t n) const {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        const ssize_t r = pread(fd_, p, std::min<std::size_t>(n, std::size_t{1} << 30), static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(Error::Kind::read, "cannot read a temporary file back", errno);
        }
        if (r == 0)
            fail(Error::Kind::read, "cannot read a temporary file back",
                 EIO);  // shorter than written: not ours any more
        const auto done = static_cast<std::size_t>(r);
        p += done;
        n -= done;
        offset += done;
    }
}

void Spool::append(const void* data, std::size_t n) {
    if (!file_) {
        // Steps of an eighth of what is held: few remaps, little taken ahead.
        const std::size_t want = held_ + n;
        if (want > memory_.capacity() &&
            !memory_.grow(
                std::max(want, memory_.capacity() + std::max<std::size_t>(memory_.capacity() / 8, 1 << 16))) &&
            !memory_.grow(want)) {
            spill();
        }
    }
    if (file_ && held_ + n > memory_.capacity()) {
        flush();
        if (n >= memory_.capacity()) {
            file_->append(data, n);
            size_ += n;
            return;
        }
    }
    std::memcpy(memory_.data() + held_, data, n);
    held_ += n;
    size_ += n;
}

void Spool::spill() {
    if (file_) return;
    file_.emplace(*temp_);
    file_->append(memory_.data(), held_);
    held_ = 0;
    memory_.release();
    memory_.force_grow(write_buffer_size(memory_.budget()));
}

void Spool::flush() {
    if (!file_ || held_ == 0) return;
    file_->append(memory_.data(), held_);
    held_ = 0;
}

void Spool::read(std::uint64_t offset, void* out, std::size_t n) const {
    if (!file_) {
        std::memcpy(out, memory_.data() + offset, n);
        return;
    }
    auto* p = static_cast<std::byte*>(out);
    const std::uint64_t on_disk = file_->size();
    if (offset < on_disk) {
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(n, on_disk - offset));
        file_->read(offset, p, part);
        p += part;
        n -= part;
        offset += part;
    }
    if (n > 0) std::memcpy(p, memory_.data() + (offset - on_disk), n);
}

const std::byte* SpoolReader::at(std::uint64_t offset, std::size_t n) {
    if (const std::byte* p = spool_.view(offset)) return p;
    if (offset < start_ || offset + n > start_ + held_) {
        const std::size_t want = std::max(n, write_buffer_size(spool_.budget()));
        window_.force_grow(want);
        held_ = static_cast<std::size_t>(std::min<std::uint64_t>(window_.capacity(), spool_.size() - offset));
        spool_.read(offset, window_.data(), held_);
        start_ = offset;
    }
    return window_.data() + (offset - start_);
}

}  // namespace vorn::dedup
