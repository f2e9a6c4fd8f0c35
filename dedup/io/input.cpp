// Opening inputs, decoding them (on threads of their own when asked), and
// reading them whole, by lines or in chunks.
#include "vorn/dedup/io/input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vorn/dedup/io/bytes.h"
#include "dedup/io/zstd_frames.h"

namespace vorn::dedup {

namespace {

constexpr std::size_t CHUNK = std::size_t{1} << 16;
// What a line reader asks its input for at once: enough that a compressed
// input decodes straight into it rather than through its own buffer.
constexpr std::size_t LINE_READ = std::size_t{1} << 20;
// Decoded bytes a decoding thread hands over at once, and how many such
// pieces may wait for the reader per thread: enough that a thread seldom
// waits, few enough that memory does not follow the input.
constexpr std::size_t AHEAD_PIECE = std::size_t{1} << 20;
constexpr std::size_t AHEAD_PIECES = 4;
// What a thread decoding a frame reads of the file at once.
constexpr std::size_t FRAME_READ = std::size_t{1} << 20;

InputError damage(const std::string& name, Compression c, std::uint64_t at, std::uint64_t decoded,
                  const std::string& what) {
    return InputError(Error::Kind::damaged, name,
                      name + ": damaged " + compression_name(c) + " data at byte " + std::to_string(at) +
                          " of the file (" + std::to_string(decoded) + " bytes decoded before it): " + what);
}

const char* const CUT_SHORT = "cut short: the file ends inside a compressed block";

}  // namespace

// The file (or the caller's source) and its decoding, where reading happens
// when nothing decodes ahead; on the heap, so that a thread decoding ahead
// keeps it while the Input moves. Its failures throw InputError.
struct Input::Stream {
    Stream(int fd_, bool owned_, std::string name_) : fd(fd_), owned(owned_), name(std::move(name_)) {}
    ~Stream() {
        if (owned) ::close(fd);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    std::size_t read_raw(char* buf, std::size_t n) {
        if (source) return source(buf, n);
        for (;;) {
            ssize_t got = ::read(fd, buf, n);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) throw system_failure<InputError>(Error::Kind::read, name, "cannot read", errno);
        }
    }

    // Reads the first bytes, which say whether the input is compressed.
    void detect() {
        detected = true;
        pending.resize(MAGIC_BYTES);
        std::size_t got = 0;
        while (got < MAGIC_BYTES) {
            const std::size_t n = read_raw(pending.data() + got, MAGIC_BYTES - got);
            if (n == 0) {
                raw_end = true;
                break;
            }
            got += n;
        }
        pending.resize(got);
        compression = compression_of(pending);
        decoder = Decompressor::make(compression);
    }

    [[noreturn]] void damaged(const std::string& what) const {
        throw damage(name, compression, raw_offset, decoded, what);
    }

    std::size_t decode(char* buf, std::size_t n) {
        for (;;) {
            if (pending_pos == pending.size() && !raw_end) {
                pending.resize(CHUNK);
                pending_pos = 0;
                const std::size_t got = read_raw(pending.data(), CHUNK);
                pending.resize(got);
                if (got == 0) raw_end = true;
            }
            const Decompressor::Step s =
                decoder->step(pending.data() + pending_pos, pending.size() - pending_pos, buf, n);
            pending_pos += s.consumed;
            raw_offset += s.consumed;
            decoded += s.produced;
            if (s.damaged) damaged(s.problem);
            if (s.produced != 0) return s.produced;
            if (raw_end && pending_pos == pending.size()) {
                if (decoder->inside()) damaged(CUT_SHORT);
                return 0;
            }
        }
    }

    // Whether read() would not wait for a writer, as far as can be told
    // (a decoder may still hold output when no input waits).
    bool ready() {
        if (raw_end || source || pending_pos < pending.size()) return true;
        if (regular < 0) {
            struct stat st {};
            regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
        }
        pollfd p{fd, POLLIN, 0};
        return regular == 1 || ::poll(&p, 1, 0) != 0;
    }

    std::size_t read(char* buf, std::size_t n) {
        if (n == 0) return 0;
        if (!detected) detect();
        if (decoder) return decode(buf, n);
        if (pending_pos < pending.size()) {
            const std::size_t k = std::min(n, pending.size() - pending_pos);
            std::memcpy(buf, pending.data() + pending_pos, k);
            pending_pos += k;
            return k;
        }
        return raw_end ? 0 : read_raw(buf, n);
    }

    const int fd;
    const bool owned;
    const std::string name;
    std::function<std::size_t(char*, std::size_t)> source;  // instead of the descriptor
    bool detected = false;
    Compression compression = Compression::none;
    std::unique_ptr<Decompressor> decoder;
    std::string pending;  // bytes read from the file, not yet used
    std::size_t pending_pos = 0;
    bool raw_end = false;
    std::uint64_t raw_offset = 0;  // of pending[pending_pos] in the file
    std::uint64_t decoded = 0;
    int regular = -1;  // whether the descriptor is a regular file; -1 before it is asked
};

// Threads decoding ahead of the reader. The decoded bytes come in pieces,
// in parts that follow each other in the output: one part for a stream
// decoded on one thread; for a zstd file, one part per frame, found by its
// headers and decoded on any of the threads (and, past the last whole
// frame, what is left, decoded as the stream's end, where a cut or damage is
// found as it would be without). A part that fails holds where and why; the
// reader throws that once it has given every byte decoded before it.
struct Input::Ahead {
    struct Piece {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };
    // How a part ended: whole, or how it failed. The stream keeps what its
    // decoding threw; a frame, a failed read's error number, or EILSEQ for
    // damage at byte `at` of the file, `produced` bytes into the part (the
    // message needs the bytes of the parts before it, which the reader
    // knows).
    struct Ending {
        std::optional<InputError> thrown;
        int error = 0;
        std::uint64_t at = 0, produced = 0;
        std::string problem;  // why the frame is damaged
        bool failed() const { return thrown || error != 0; }
    };
    struct Part {
        std::uint64_t from = 0, to = 0;  // of the file; both 0 for the stream
        bool rest = false;               // what follows the last whole frame
        std::deque<Piece> pieces;
        bool done = false;
        Ending ending;
        std::condition_variable room;  // for its thread, while it holds as many pieces as it may
        bool full = false;             // and that thread waits
    };

    Ahead(Stream& s, unsigned threads) : stream(s) {
        struct stat st {};
        frames = s.compression == Compression::zstd && threads > 1 && !s.source && ::fstat(s.fd, &st) == 0 &&
                 S_ISREG(st.st_mode);
        if (frames) file_size = static_cast<std::uint64_t>(st.st_size);
        window = 2 * std::size_t{std::max(threads, 1u)};
        most_threads = frames ? threads : 1;
        // One thread to start with; another each time a frame is claimed
        // with more after it, up to the most (a file of one frame has one).
        // Threads start under the lock, which each takes first. One the
        // system refuses is an error of the run, as in a ThreadGroup (which
        // cannot serve here: the later threads are started by the first).
        std::lock_guard lock(m);
        try {
            workers.emplace_back([this] { work(); });
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(), "cannot start a thread");
        }
    }
    ~Ahead() { halt(); }
    void halt() {
        {
            std::lock_guard lock(m);
            stop = true;
            for (auto& [index, part] : parts) part.room.notify_all();
        }
        room.notify_all();
        arrived.notify_all();
        // No thread starts once `stop` is set (they start under the lock).
        for (auto& w : workers) w.join();
        workers.clear();
    }

    // Reads the file at `offset` without moving its position (frames are
    // read by several threads at once).
    bool read_at(std::uint64_t offset, char* out, std::size_t n) const {
        while (n > 0) {
            const ssize_t got = ::pread(stream.fd, out, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
        return true;
    }

    // The next part to decode, claimed under the lock: the stream, or the
    // next frame of the file while the parts waiting for the reader are few.
    bool claim(std::unique_lock<std::mutex>& lock, std::size_t& index) {
        room.wait(lock, [&] { return stop || all_claimed || next < reading + window; });
        if (stop || all_claimed) return false;
        index = next++;
        Part& part = parts[index];
        if (!frames) {
            all_claimed = true;
        } else {
            const std::uint64_t size = zstd_frame_size(
                [this](std::uint64_t at, char* out, std::size_t n) { return read_at(at, out, n); }, scanned, file_size);
            part.from = scanned;
            part.to = size != 0 ? scanned + size : file_size;
            part.rest = size == 0;
            scanned = part.to;
            all_claimed = scanned == file_size;
            if (!all_claimed && workers.size() < most_threads) {
                try {
                    workers.emplace_back([this] { work(); });
                } catch (const std::system_error& e) {
                    // The reader throws it; those started stop, and are
                    // joined when the input is.
                    stopped_by(std::make_exception_ptr(std::system_error(e.code(), "cannot start a thread")));
                    return false;
                }
            }
        }
        return true;
    }

    // What stopped the decoding, kept for the reader; every thread is woken
    // to stop. With `m` held.
    void stopped_by(std::exception_ptr e) {
        if (!failure) failure = std::move(e);
        stop = true;
        for (auto& [index, part] : parts) part.room.notify_all();
        arrived.notify_all();
        room.notify_all();
    }

    void work() {
        try {
            std::unique_lock lock(m);
            for (std::size_t index; claim(lock, index);) {
                lock.unlock();
                if (!frames) {
                    decode_stream(index);
                } else {
                    decode_frames(index);
                }
                lock.lock();
            }
        } catch (...) {
            std::lock_guard lock(m);
            stopped_by(std::current_exception());
        }
    }

    Piece fresh_piece() {
        {
            std::lock_guard lock(m);
            if (!spare.empty()) {
                Piece p = std::move(spare.back());
                spare.pop_back();
                p.size = 0;
                return p;
            }
        }
        return {std::unique_ptr<char[]>(new char[AHEAD_PIECE]), 0};
    }

    // Hands a piece to the reader, waiting while the part holds enough:
    // false once the reading stopped.
    bool hand_over(std::size_t index, Piece&& piece) {
        std::unique_lock lock(m);
        Part& part = parts.at(index);
        if (!stop && part.pieces.size() >= AHEAD_PIECES) {
            part.full = true;
            part.room.wait(lock, [&] { return stop || part.pieces.size() < AHEAD_PIECES; });
            part.full = false;
        }
        if (stop) return false;
        part.pieces.push_back(std::move(piece));
        if (index == reading && reader_waits) arrived.notify_one();
        return true;
    }

    void finish(std::size_t index, Ending ending) {
        std::lock_guard lock(m);
        Part& part = parts.at(index);
        part.done = true;
        part.ending = std::move(ending);
        if (index == reading && reader_waits) arrived.notify_one();
    }

    // The whole stream on this thread, as Stream::read would decode it;
    // its failure comes after the bytes decoded before it.
    void decode_stream(std::size_t index) {
        Ending ending;
        for (bool end = false; !end;) {
            Piece piece = fresh_piece();
            // A partial piece goes to the reader while the writer of a pipe
            // is slow.
            try {
                while (piece.size < AHEAD_PIECE) {
                    const std::size_t n = stream.read(piece.data.get() + piece.size, AHEAD_PIECE - piece.size);
                    end = n == 0;
                    piece.size += n;
                    if (end || !stream.ready()) break;
                }
            } catch (const InputError& e) {
                ending.thrown = e;
                end = true;
            }
            if (piece.size != 0 && !hand_over(index, std::move(piece))) return;
        }
        finish(index, std::move(ending));
    }

    // One frame of the file (or what is left after the last whole one)
    // through a decoder of its own, given its bytes in large reads (each
    // thread reads its own part of the file).
    void decode_frames(std::size_t index) {
        std::uint64_t from, to;
        bool rest;
        {
            std::lock_guard lock(m);
            const Part& part = parts.at(index);
            from = part.from;
            to = part.to;
            rest = part.rest;
        }
        std::unique_ptr<Decompressor> decoder = Decompressor::make(Compression::zstd);
        std::string raw(FRAME_READ, '\0');
        std::size_t raw_pos = 0, raw_size = 0;
        std::uint64_t at = from, produced = 0;  // at: of raw[raw_pos] in the file
        Piece piece = fresh_piece();
        for (;;) {
            if (raw_pos == raw_size && at < to) {
                raw_size = static_cast<std::size_t>(std::min<std::uint64_t>(FRAME_READ, to - at));
                raw_pos = 0;
                if (!read_at(at, raw.data(), raw_size)) {
                    finish(index, {std::nullopt, errno != 0 ? errno : EIO, at, produced, {}});
                    return;
                }
            }
            Decompressor::Step s = decoder->step(raw.data() + raw_pos, raw_size - raw_pos,
                                                 piece.data.get() + piece.size, AHEAD_PIECE - piece.size);
            raw_pos += s.consumed;
            at += s.consumed;
            produced += s.produced;
            piece.size += s.produced;
            const bool drained = at == to && s.produced == 0;
            // A whole frame ends where its headers say; only the rest of the
            // file can end inside one.
            const bool failed = s.damaged || (drained && rest && decoder->inside());
            if (piece.size == AHEAD_PIECE || ((failed || drained) && piece.size != 0)) {
                if (!hand_over(index, std::move(piece))) return;
                piece = fresh_piece();
            }
            if (failed) {
                finish(index, {std::nullopt, EILSEQ, at, produced, s.damaged ? std::move(s.problem) : CUT_SHORT});
                return;
            }
            if (drained) break;
        }
        finish(index, {});
    }

    bool ready() {
        if (current_pos < current.size) return true;
        std::lock_guard lock(m);
        if (failure || ended) return true;
        auto it = parts.find(reading);
        if (it == parts.end()) return all_claimed && reading == next;
        return !it->second.pieces.empty() || it->second.done;
    }

    // The reader's side: up to `n` bytes of the next piece; 0 at the end.
    // Throws a part's failure once every byte before it is given.
    std::size_t read(char* buf, std::size_t n) {
        while (current_pos == current.size) {
            std::unique_lock lock(m);
            if (current.data) spare.push_back(std::move(current));
            current = {};
            current_pos = 0;
            for (;;) {
                if (failure) std::rethrow_exception(failure);
                if (ended) return 0;
                auto it = parts.find(reading);
                if (it == parts.end()) {
                    if (all_claimed && reading == next) {
                        ended = true;
                        return 0;
                    }
                } else if (!it->second.pieces.empty()) {
                    Part& part = it->second;
                    current = std::move(part.pieces.front());
                    part.pieces.pop_front();
                    if (part.full) part.room.notify_one();
                    break;
                } else if (it->second.done) {
                    const Ending& ending = it->second.ending;
                    if (ending.failed()) {
                        ended = true;
                        if (ending.thrown) throw *ending.thrown;
                        if (ending.error != EILSEQ) {
                            throw system_failure<InputError>(Error::Kind::read, stream.name, "cannot read",
                                                             ending.error);
                        }
                        throw damage(stream.name, Compression::zstd, ending.at, delivered_before + ending.produced,
                                     ending.problem);
                    }
                    delivered_before = delivered;
                    parts.erase(it);
                    ++reading;
                    room.notify_all();
                    continue;
                }
                reader_waits = true;
                arrived.wait(lock);
                reader_waits = false;
            }
        }
        const std::size_t k = std::min(n, current.size - current_pos);
        std::memcpy(buf, current.data.get() + current_pos, k);
        current_pos += k;
        delivered += k;
        return k;
    }

    Stream& stream;
    bool frames = false;  // a zstd file, decoded frame by frame
    std::uint64_t file_size = 0;
    std::size_t window = 2;  // parts claimed ahead of the one being read

    std::mutex m;
    std::condition_variable room, arrived;  // for threads to claim a part; for the reader
    std::map<std::size_t, Part> parts;      // claimed, not yet read through
    std::size_t next = 0;                   // the next part to claim
    std::size_t reading = 0;                // the part the reader takes from
    std::uint64_t scanned = 0;              // where the next frame starts
    bool all_claimed = false, stop = false, reader_waits = false;
    std::size_t most_threads = 1;
    std::exception_ptr failure;  // what stopped a decoding thread (no memory)
    std::vector<Piece> spare;
    std::vector<std::thread> workers;  // grown under the lock

    // The reader's own.
    Piece current;
    std::size_t current_pos = 0;
    std::uint64_t delivered = 0, delivered_before = 0;  // bytes given out, and before the part being read
    bool ended = false;
};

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
    in.stream_->detected = true;
    if (::lseek(fd, 0, SEEK_SET) != 0)
        throw system_failure<InputError>(Error::Kind::read, in.name(), "cannot read", errno);
    return in;
}

Input Input::of(std::function<std::size_t(char*, std::size_t)> source, std::string name) {
    Input in(-1, false, std::move(name));
    in.stream_->detected = true;
    in.stream_->source = std::move(source);
    return in;
}

Input::Input(int fd, bool owned, std::string name) : stream_(std::make_unique<Stream>(fd, owned, std::move(name))) {}

Input::Input(Input&& other) noexcept = default;

Input::~Input() = default;

const std::string& Input::name() const { return stream_->name; }

template <class F>
auto Input::guarded(F&& f) {
    if (failed_) throw *failed_;
    try {
        return f();
    } catch (const InputError& e) {
        failed_ = e;
        throw;
    }
}

void Input::decode_ahead(unsigned threads) {
    if (ahead_ || !compressed()) return;
    ahead_ = std::make_unique<Ahead>(*stream_, threads);
}

std::size_t Input::read(char* buf, std::size_t n) {
    const std::size_t got = guarded([&]() -> std::size_t {
        if (n == 0) return 0;
        return ahead_ ? ahead_->read(buf, n) : stream_->read(buf, n);
    });
    if (copy_ && got != 0) copy_(buf, got);
    return got;
}

bool Input::ready() {
    if (failed_) return true;
    return ahead_ ? ahead_->ready() : stream_->ready();
}

Compression Input::compression() const { return stream_->compression; }

bool Input::compressed() {
    if (!stream_->detected) guarded([&] { stream_->detect(); });
    return stream_->compression != Compression::none;
}

std::optional<FileIdentity> Input::identity() const {
    struct stat st {};
    if (stream_->source || ::fstat(stream_->fd, &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<std::uint64_t> Input::regular_size() {
    if (compressed()) return std::nullopt;
    struct stat st {};
    if (stream_->source || ::fstat(stream_->fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::size_t Input::read_at(char* buf, std::size_t n, std::uint64_t offset) const {
    for (;;) {
        const ssize_t got = ::pread(stream_->fd, buf, n, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw system_failure<InputError>(Error::Kind::read, stream_->name, "cannot read", errno);
    }
}

bool Input::readable_again() const {
    struct stat st {};
    return stream_->owned && ::fstat(stream_->fd, &st) == 0 && S_ISREG(st.st_mode);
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

bool LineReader::holds_line() const {
    return eof_ || std::memchr(buf_.data() + scanned_, separator_, end_ - scanned_) != nullptr;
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
        if (data.capacity() - had < CHUNK) {
            // Twice the room, but not past one byte over the limit, which
            // already says the file is too large: an endless input costs
            // the limit, not twice it.
            std::size_t room = std::max(2 * data.capacity(), had + CHUNK);
            if (limit != 0) room = static_cast<std::size_t>(std::min<std::uint64_t>(room, limit + 1));
            std::string bigger;
            bigger.reserve(room);
            bigger.assign(data);
            data.swap(bigger);
        }
        const std::size_t want = data.capacity() - had;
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
