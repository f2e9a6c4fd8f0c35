// Opening inputs, reading them whole, by lines or in chunks.
#include "vorn/dedup/io/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "vorn/dedup/io/bytes.h"

namespace vorn::dedup {

namespace {

constexpr std::size_t CHUNK = std::size_t{1} << 16;
// What a line reader asks its input for at once: enough that a compressed
// input decodes straight into it rather than through its own buffer.
constexpr std::size_t LINE_READ = std::size_t{1} << 20;

}  // namespace

Input Input::open(const std::string& name) {
    if (name == "-") return Input(STDIN_FILENO, false, name);
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw system_failure<InputError>(Error::Kind::read, name, "cannot open", errno);
    return Input(fd, true, name);
}

Input Input::plain(int fd, std::string name) {
    Input in(fd, false, std::move(name));
    in.detected_ = true;
    if (::lseek(fd, 0, SEEK_SET) != 0)
        throw system_failure<InputError>(Error::Kind::read, in.name_, "cannot read", errno);
    return in;
}

Input::Input(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}

Input::Input(Input&& other) noexcept
    : fd_(other.fd_),
      owned_(std::exchange(other.owned_, false)),
      name_(std::move(other.name_)),
      failed_(std::move(other.failed_)),
      detected_(other.detected_),
      compression_(other.compression_),
      decoder_(std::move(other.decoder_)),
      pending_(std::move(other.pending_)),
      pending_pos_(other.pending_pos_),
      raw_end_(other.raw_end_),
      raw_offset_(other.raw_offset_),
      decoded_(other.decoded_),
      copy_(std::move(other.copy_)) {}

Input::~Input() {
    if (owned_) ::close(fd_);
}

void Input::fail(InputError error) {
    failed_ = std::move(error);
    throw *failed_;
}

std::size_t Input::read_raw(char* buf, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) fail(system_failure<InputError>(Error::Kind::read, name_, "cannot read", errno));
    }
}

void Input::detect() {
    detected_ = true;
    pending_.resize(MAGIC_BYTES);
    std::size_t got = 0;
    while (got < MAGIC_BYTES) {
        const std::size_t n = read_raw(pending_.data() + got, MAGIC_BYTES - got);
        if (n == 0) {
            raw_end_ = true;
            break;
        }
        got += n;
    }
    pending_.resize(got);
    compression_ = compression_of(pending_);
    decoder_ = Decompressor::make(compression_);
}

void Input::damaged(const std::string& what) {
    fail(InputError(Error::Kind::damaged, name_,
                    name_ + ": damaged " + compression_name(compression_) + " data at byte " +
                        std::to_string(raw_offset_) + " of the file (" + std::to_string(decoded_) +
                        " bytes decoded before it): " + what));
}

std::size_t Input::decode(char* buf, std::size_t n) {
    for (;;) {
        if (pending_pos_ == pending_.size() && !raw_end_) {
            pending_.resize(CHUNK);
            pending_pos_ = 0;
            const std::size_t got = read_raw(pending_.data(), CHUNK);
            pending_.resize(got);
            if (got == 0) raw_end_ = true;
        }
        const Decompressor::Step s =
            decoder_->step(pending_.data() + pending_pos_, pending_.size() - pending_pos_, buf, n);
        pending_pos_ += s.consumed;
        raw_offset_ += s.consumed;
        decoded_ += s.produced;
        if (s.damaged) damaged(s.problem);
        if (s.produced != 0) return s.produced;
        if (raw_end_ && pending_pos_ == pending_.size()) {
            if (decoder_->inside()) damaged("cut short: the file ends inside a compressed block");
            return 0;
        }
    }
}

std::size_t Input::read(char* buf, std::size_t n) {
    const std::size_t got = read_some(buf, n);
    if (copy_ && got != 0) copy_(buf, got);
    return got;
}

std::size_t Input::read_some(char* buf, std::size_t n) {
    if (failed_) throw *failed_;
    if (n == 0) return 0;
    if (!detected_) detect();
    if (decoder_) return decode(buf, n);
    if (pending_pos_ < pending_.size()) {
        const std::size_t k = std::min(n, pending_.size() - pending_pos_);
        std::memcpy(buf, pending_.data() + pending_pos_, k);
        pending_pos_ += k;
        return k;
    }
    return raw_end_ ? 0 : read_raw(buf, n);
}

std::optional<FileIdentity> Input::identity() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<std::uint64_t> Input::regular_size() {
    if (!detected_) detect();
    if (compression_ != Compression::none) return std::nullopt;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool Input::readable_again() const {
    struct stat st {};
    return owned_ && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

LineReader::LineReader(Input& in, std::uint64_t limit, char separator, bool drop_bom, std::string prefix)
    : in_(in), limit_(limit), separator_(separator), drop_bom_(drop_bom), buf_(std::move(prefix)), end_(buf_.size()) {}

bool LineReader::fill() {
    // Room for a whole read after what is held: the unread part moves to the
    // front, and the buffer grows only for a line longer than it.
    if (buf_.size() - end_ < LINE_READ) {
        if (pos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            scanned_ -= pos_;
            pos_ = 0;
        }
        if (buf_.size() - end_ < LINE_READ) buf_.resize(std::max(2 * buf_.size(), end_ + LINE_READ));
    }
    const std::size_t n = in_.read(buf_.data() + end_, buf_.size() - end_);
    end_ += n;
    if (n == 0) eof_ = true;
    return n != 0;
}

bool LineReader::next(std::string& line) {
    std::string_view view;
    if (!next(view)) return false;
    line.assign(view);
    return true;
}

bool LineReader::next(std::string_view& line) {
    if (!started_) {
        started_ = true;
        while (drop_bom_ && end_ < 3 && !eof_ && fill()) {
        }
        if (drop_bom_ && std::string_view(buf_.data(), end_).starts_with(BYTE_ORDER_MARK)) pos_ = scanned_ = 3;
    }
    overlong_ = false;
    bool passing_over = false;  // the line is too long: its bytes are dropped as they come
    for (;;) {
        const auto* hit = static_cast<const char*>(std::memchr(buf_.data() + scanned_, separator_, end_ - scanned_));
        const std::size_t end = hit == nullptr ? std::string::npos : static_cast<std::size_t>(hit - buf_.data());
        const bool last = end == std::string::npos && eof_;
        if (end != std::string::npos || last) {
            if (last && pos_ == end_ && !passing_over) return false;
            const std::size_t stop = last ? end_ : end;
            ++number_;
            overlong_ = passing_over || (limit_ != 0 && stop - pos_ > limit_);
            line = overlong_ ? std::string_view() : std::string_view(buf_.data() + pos_, stop - pos_);
            separated_ = !last;
            pos_ = scanned_ = last ? stop : stop + 1;
            return true;
        }
        scanned_ = end_;
        if (limit_ != 0 && end_ - pos_ > limit_) {
            passing_over = true;
            pos_ = scanned_ = end_ = 0;
        }
        fill();
    }
}

std::string read_file(const std::string& name, std::uint64_t limit) {
    Input in = Input::open(name);
    auto too_large = [&] {
        return InputError(Error::Kind::usage, name, name + ": larger than " + byte_size(limit) + " (--max-bytes)");
    };
    std::string data;
    if (std::optional<std::uint64_t> size = in.regular_size()) {
        if (limit != 0 && *size > limit) throw too_large();
        data.reserve(static_cast<std::size_t>(*size) + 1);  // + 1: the end is seen without growing
    }
    for (;;) {
        const std::size_t had = data.size();
        const std::size_t want = std::max(CHUNK, data.capacity() - had);
        data.resize(had + want);
        const std::size_t n = in.read(data.data() + had, want);
        data.resize(had + n);
        if (n == 0) break;
        if (limit != 0 && data.size() > limit) throw too_large();
    }
    if (data.compare(0, 3, BYTE_ORDER_MARK) == 0) data.erase(0, 3);
    return data;
}

}  // namespace vorn::dedup
