// The walk over a corpus's sources: directories, path lists and the lines
// of JSON Lines and stored-fingerprint files, turned into work items, or
// into blocks of them for the pool.
#include "vorn/dedup/corpus/sources.h"

#include <dirent.h>
#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "vorn/dedup/corpus/copies.h"
#include "vorn/dedup/formats/shingle_file.h"
#include "vorn/dedup/formats/stored.h"
#include "vorn/dedup/io/bytes.h"
#include "vorn/dedup/io/input.h"
#include "vorn/dedup/io/json.h"
#include "vorn/dedup/io/safe_file.h"
#include "dedup/corpus/blocks.h"

namespace vorn::dedup {

namespace {

using IdentitySet = std::unordered_set<FileIdentity, FileIdentityHash>;

const char* type_name(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

// Whether a JSON line is an object with the member `name`.
bool has_member(std::string_view line, std::string_view name) {
    std::string error;
    const auto v = json::parse_members(line, {name}, 0, error);
    return v && v->kind == json::Value::Kind::object && v->find(name) != nullptr;
}

// Items in blocks past this many (files to read, most of them small).
constexpr std::size_t BLOCK_ITEMS = 1024;

// The line feeds among `n` bytes, 16 at a time (each lane's count summed
// every 255 steps, before it can wrap): the reader counts every block's
// lines, at the pace of the whole run.
std::size_t line_feeds(const char* p, std::size_t n) {
    std::size_t count = 0, i = 0;
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
    while (n - i >= 16) {
        __m128i lanes = zero;
        const std::size_t stop = i + std::min((n - i) / 16, std::size_t{255}) * 16;
        for (; i < stop; i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, feed));
        }
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; i < n; ++i) count += p[i] == '\n' ? 1 : 0;
    return count;
}

}  // namespace

// The ranges a JSON Lines file is cut into: the reader cuts them and the
// workers read them, each counting the lines that start in its own; a
// range's lines are numbered once those of every range before it are
// counted (which comes soon: the ranges are taken in order, and counted as
// soon as they are read).
struct LineRanges {
    LineRanges(Input&& in_, std::uint64_t limit_) : in(std::move(in_)), limit(limit_) {}

    Input in;                 // read at offsets only, by any thread
    std::uint64_t limit;      // Corpus::max_bytes
    std::uint64_t start = 0;  // where the first line starts: after a byte-order mark

    std::mutex m;
    std::condition_variable counted;
    std::vector<std::size_t> lines;      // that start in each range cut; NOT_COUNTED until known
    std::vector<std::uint64_t> ends;     // where each range cut ends
    std::vector<std::size_t> before{0};  // the lines before each range, of the first `known` + 1
    std::size_t known = 0;               // the ranges whose lines are all counted, from the first
    std::exception_ptr failed;           // of a range that could not be read

    static constexpr std::size_t NOT_COUNTED = SIZE_MAX;
};

namespace {

// All of `n` bytes at `offset`, or as many as the file has.
std::size_t read_fully(const Input& in, char* buf, std::size_t n, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < n) {
        const std::size_t k = in.read_at(buf + got, n - got, offset + got);
        if (k == 0) break;
        got += k;
    }
    return got;
}

// The lines of the range `block` names read into its data, from its
// `skip`: how many start in it.
std::size_t read_lines(Block& block, const LineRanges& r) {
    const std::uint64_t begin = std::max(block.begin, r.start);
    if (begin >= block.end) return 0;
    // From the byte before the range, which says whether a line starts at
    // its beginning (after a line feed), unless the first line does.
    const bool first = begin == r.start;
    const std::uint64_t from = first ? begin : begin - 1;
    Bytes& data = block.data;
    const std::size_t want = static_cast<std::size_t>(block.end - from);
    data.reserve(want + want / 4);
    data.size = read_fully(r.in, data.data.get(), want, from);
    char* p = data.data.get();
    if (!first) {
        const auto* feed = static_cast<const char*>(std::memchr(p, '\n', data.size));
        if (feed == nullptr || static_cast<std::size_t>(feed - p) + 1 >= data.size) return 0;
        block.skip = static_cast<std::size_t>(feed - p) + 1;
    }
    if (data.size <= block.skip) return 0;
    // Every line feed but one that ends the range starts a line in it.
    const std::size_t count = 1 + line_feeds(p + block.skip, data.size - block.skip - 1);
    if (p[data.size - 1] == '\n' || data.size < want) return count;
    // The last line read on to its line feed, or only just past the limit.
    const auto* last = static_cast<const char*>(::memrchr(p + block.skip, '\n', data.size - block.skip));
    const std::size_t line_start = last == nullptr ? block.skip : static_cast<std::size_t>(last - p) + 1;
    std::size_t piece = 16 << 10;
    for (;;) {
        std::size_t n = piece;
        if (r.limit != 0) {
            const std::size_t held = data.size - line_start;
            if (held > r.limit) break;
            n = std::min<std::uint64_t>(n, r.limit + 1 - held);
        }
        if (data.capacity - data.size < n) data.reserve(std::max(data.size + n, 2 * data.capacity));
        p = data.data.get();
        const std::size_t got = r.in.read_at(p + data.size, n, from + data.size);
        if (got == 0) break;
        const auto* feed = static_cast<const char*>(std::memchr(p + data.size, '\n', got));
        if (feed != nullptr) {
            data.size = static_cast<std::size_t>(feed - p) + 1;
            break;
        }
        data.size += got;
        piece = std::min(2 * piece, BLOCK_BYTES);
    }
    return count;
}

// What the walk over the sources finds, item by item (read_sources) or in
// blocks (read_blocks).
class Reader {
public:
    Reader(const Corpus& corpus, const std::function<void(Item&&)>& emit, bool lend_lines)
        : corpus_(corpus), emit_(&emit), lend_lines_(lend_lines) {}
    Reader(const Corpus& corpus, const std::function<void(Block&&)>& emit, unsigned threads)
        : corpus_(corpus), emit_block_(&emit), threads_(threads) {}

    void run() {
        for (std::size_t i = 0; i < corpus_.sources.size(); ++i) {
            const Source& s = corpus_.sources[i];
            source_ = static_cast<std::uint32_t>(i);
            switch (s.kind) {
                case Source::Kind::path: path(s.name); break;
                case Source::Kind::list: list(s.name); break;
                case Source::Kind::jsonl: jsonl(s.name); break;
                case Source::Kind::fingerprints: fingerprints(s.name); break;
            }
        }
        flush();
    }

private:
    // An item read: handed on, or added to the block of items.
    void emit(Item&& t, std::uint64_t bytes = 0) {
        if (emit_ != nullptr) {
            (*emit_)(std::move(t));
            return;
        }
        block_.items.push_back(std::move(t));
        block_bytes_ += bytes;
        if (block_.items.size() >= BLOCK_ITEMS || block_bytes_ >= BLOCK_BYTES) flush();
    }
    // Hands on the items gathered, if there are any.
    void flush() {
        if (block_.items.empty()) return;
        (*emit_block_)(std::move(block_));
        block_ = Block{};
        block_bytes_ = 0;
    }
    // Hands on a block of lines or records, after the items before it.
    void hand_on(Block&& b) {
        flush();
        (*emit_block_)(std::move(b));
    }

    Item item(Item::Kind kind) const {
        Item t;
        t.kind = kind;
        t.source = source_;
        return t;
    }
    void done(Result r) {
        Item t = item(Item::Kind::done);
        t.result = std::move(r);
        emit(std::move(t));
    }
    void skip(std::string message) { done(failure(std::move(message))); }

    // A file to read as a document, `size` bytes long (as far as is known),
    // unless the run writes it.
    void file(std::string name, std::optional<FileIdentity> identity = std::nullopt, std::uint64_t size = 0) {
        for (const WrittenFile& w : corpus_.written) {
            if (identity == w.file) {
                throw InputError(Error::Kind::usage, name,
                                 name + ": the file " + w.name +
                                     " writes, which cannot also be read as a document (write the output outside "
                                     "the inputs)");
            }
        }
        Item t = item(Item::Kind::file);
        t.name = std::move(name);
        emit(std::move(t), size);
    }

    // A path named on the command line or in a list: a directory is walked,
    // anything else read as one document (a link is followed: it was named).
    void path(const std::string& name) {
        if (name == "-") {
            file(name);
            return;
        }
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) {
            skip(io_error(name, "cannot open", errno));
        } else if (S_ISDIR(st.st_mode)) {
            walk(name, {st.st_dev, st.st_ino});
        } else if (files_.insert({st.st_dev, st.st_ino}).second) {
            file(name, FileIdentity{st.st_dev, st.st_ino}, static_cast<std::uint64_t>(st.st_size));
        } else {
            skip(name + ": the same file as a document read before");
        }
    }

    // A directory's regular files at any depth, in path order, with what is
    // passed over named in that order too. Each directory is read whole and
    // closed before the next, so depth costs no descriptors. Links are
    // followed (when they are) only once every directory reached without
    // one has been, and a file reached both ways counts under its own path:
    // a link never takes the place of what it points to.
    void walk(const std::string& root, FileIdentity identity) {
        if (!directories_.insert(identity).second) {
            skip(root + ": a directory read before");
            return;
        }
        std::vector<Entry> found;
        std::deque<std::pair<std::string, bool>> pending{{root, false}};  // and whether reached through a link
        std::vector<std::string> links;
        for (;;) {
            while (!pending.empty()) {
                auto [dir, via_link] = std::move(pending.front());
                pending.pop_front();
                read_directory(dir, via_link, found, pending, links);
            }
            if (links.empty()) break;
            std::sort(links.begin(), links.end());
            for (std::string& link : std::exchange(links, {})) {
                struct stat st {};
                if (::stat(link.c_str(), &st) != 0) {
                    const int err = errno;
                    found.push_back({std::move(link),
                                     {},
                                     err == ENOENT  ? "a dangling symbolic link"
                                     : err == ELOOP ? "a symbolic link in a loop of links"
                                                    : std::string("cannot follow the link: ") + std::strerror(err)});
                } else {
                    classify(std::move(link), st, true, found, pending);
                }
            }
        }
        std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
        for (bool through_links : {false, true}) {
            for (Entry& e : found) {
                if (e.problem.empty() && e.via_link == through_links && !files_.insert(e.identity).second) {
                    e.problem = "the same file as a document read before";
                }
            }
        }
        for (Entry& e : found) {
            if (e.problem.empty()) {
                file(std::move(e.path), e.identity, e.size);
            } else {
                skip(e.path + ": " + e.problem);
            }
        }
    }

    struct Entry {
        std::string path;
        FileIdentity identity;
        std::string problem;  // empty for a file to read
        bool via_link = false;
        std::uint64_t size = 0;
    };

    // One directory's entries, in name order: files found, directories to
    // read, links to follow later, and what is passed over.
    void read_directory(const std::string& dir, bool via_link, std::vector<Entry>& found,
                        std::deque<std::pair<std::string, bool>>& pending, std::vector<std::string>& links) {
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) {
            found.push_back({dir, {}, std::string("cannot read directory: ") + std::strerror(errno)});
            return;
        }
        std::vector<std::pair<std::string, struct stat>> entries;
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(d);
            if (e == nullptr) {
                if (errno != 0) {
                    found.push_back({dir, {}, std::string("cannot read the whole directory: ") + std::strerror(errno)});
                }
                break;
            }
            const std::string_view leaf = e->d_name;
            if (leaf == "." || leaf == "..") continue;
            const std::string full = (dir.back() == '/' ? dir : dir + "/") + e->d_name;
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                found.push_back({full, {}, std::string("cannot read: ") + std::strerror(errno)});
            } else {
                entries.emplace_back(full, st);
            }
        }
        ::closedir(d);
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [full, st] : entries) {
            if (!S_ISLNK(st.st_mode)) {
                classify(std::move(full), st, via_link, found, pending);
            } else if (corpus_.follow_symlinks) {
                links.push_back(std::move(full));
            } else {
                found.push_back({std::move(full), {}, "a symbolic link, not followed (--follow-symlinks)"});
            }
        }
    }

    void classify(std::string full, const struct stat& st, bool via_link, std::vector<Entry>& found,
                  std::deque<std::pair<std::string, bool>>& pending) {
        const FileIdentity id{st.st_dev, st.st_ino};
        if (S_ISDIR(st.st_mode)) {
            if (directories_.insert(id).second) {
                pending.emplace_back(std::move(full), via_link);
            } else {
                found.push_back({std::move(full), {}, "a directory read before (a loop, or a second way in)"});
            }
        } else if (S_ISREG(st.st_mode)) {
            found.push_back({std::move(full), id, {}, via_link, static_cast<std::uint64_t>(st.st_size)});
        } else {
            found.push_back({std::move(full), {}, std::string(type_name(st.st_mode)) + ", not read"});
        }
    }

    // False (the input named as skipped) when the same file was read as a
    // source before.
    bool first_reading(const Input& in, const std::string& name) {
        std::optional<FileIdentity> identity = in.identity();
        if (!identity || sources_.insert(*identity).second) return true;
        skip(name + ": the same file as an input read before");
        return false;
    }

    void list(const std::string& name) {
        Input in = Input::open(name);
        if (!first_reading(in, name)) return;
        const bool nul = corpus_.list_separator == '\0';
        LineReader lines(in, corpus_.max_bytes, corpus_.list_separator, !nul);
        std::string line;
        // The files found so far are handed on before waiting for a slow
        // writer of the list.
        for (;;) {
            if (emit_block_ != nullptr && !lines.holds_line() && !in.ready()) flush();
            if (!lines.next(line)) break;
            const std::string where = name + (nul ? " entry " : " line ") + std::to_string(lines.number());
            if (lines.overlong()) {
                skip(too_long(where, corpus_.max_bytes));
                continue;
            }
            if (!nul && !line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            if (line.find('\0') != std::string::npos) {
                skip(where + ": a NUL byte in the path (lists of NUL-separated paths: -0)");
                continue;
            }
            path(line);
        }
    }

    // A file given as one kind that its first line says is the other: every
    // line would be skipped, so the run stops at once, saying which it is.
    void check_kind(std::string_view first, const std::string& name, Item::Kind kind) const {
        if (kind == Item::Kind::json_fingerprint) {
            if (!has_member(first, "signature") && has_member(first, corpus_.text_field)) {
                throw InputError(Error::Kind::usage, name,
                                 name + " holds documents, not fingerprints: use --jsonl " + name);
            }
        } else if (first.starts_with(std::string_view(BINARY_MAGIC, 7))) {
            throw InputError(Error::Kind::usage, name,
                             name + " holds binary stored fingerprints, not documents: use --fingerprints " + name);
        } else if (!has_member(first, corpus_.text_field) && has_member(first, "signature")) {
            throw InputError(Error::Kind::usage, name,
                             name + " holds stored fingerprints, not documents: use --fingerprints " + name);
        }
    }

    // Each line that is not blank as an item of `kind`, numbered from 1.
    void json_lines(LineReader& lines, const std::string& name, Item::Kind kind) {
        std::string_view line;
        bool first = true;
        while (lines.next(line)) {
            if (lines.overlong()) {
                skip(too_long(name + " line " + std::to_string(lines.number()), corpus_.max_bytes));
                continue;
            }
            if (blank(line)) continue;
            if (std::exchange(first, false)) check_kind(line, name, kind);
            Item t = item(kind);
            t.name = name;
            t.line = lines.number();
            if (lend_lines_) {
                t.lent = {line.data(), line.size() + (lines.separated() ? 1 : 0)};
            } else {
                t.data = line;
            }
            emit(std::move(t));
        }
    }

    // check_kind() on the first document of a source read in blocks, from
    // the block that holds it: true once it is found.
    bool kind_checked(std::string_view data, const std::string& name, Item::Kind kind) const {
        for (std::size_t pos = 0; pos < data.size();) {
            std::size_t end = data.find('\n', pos);
            if (end == std::string_view::npos) end = data.size();
            const std::string_view line = data.substr(pos, end - pos);
            pos = end + 1;
            if ((corpus_.max_bytes != 0 && line.size() > corpus_.max_bytes) || blank(line)) continue;
            check_kind(line, name, kind);
            return true;
        }
        return false;
    }

    Block lines_block(Item::Kind kind, std::size_t first_line) const {
        Block b;
        b.kind = Block::Kind::lines;
        b.source = source_;
        b.line_kind = kind;
        b.first_line = first_line;
        return b;
    }

    // The lines of `in` after `head` (bytes already read from it) in
    // blocks, each cut after a line feed, with lines past the size limit
    // passed over as they come. A line longer than a block is a block of
    // its own; one past the limit is held only up to the limit and a read.
    void line_blocks(Input& in, const std::string& name, Item::Kind kind, std::string_view head) {
        const std::uint64_t limit = corpus_.max_bytes;
        const std::size_t block_bytes = kind == Item::Kind::json_document ? BLOCK_BYTES : RECORD_BLOCK_BYTES;
        Bytes buf;
        buf.reserve(std::max(block_bytes, head.size()) + block_bytes / 4);
        std::copy(head.begin(), head.end(), buf.data.get());
        buf.size = head.size();
        std::size_t start = 0, line = 0;  // where the unfinished line starts; lines handed out
        std::size_t want = block_bytes;   // the bytes to read before cutting
        bool eof = false, first = true, passing_over = false, checked = false;
        for (;;) {
            // Whole lines read are not held back while a slow writer of a
            // pipe has no more yet.
            bool whole = std::memchr(buf.data.get() + start, '\n', buf.size - start) != nullptr;
            while (!eof && buf.size < want && (!whole || in.ready())) {
                if (buf.capacity < want) buf.reserve(want);
                const std::size_t had = buf.size;
                const std::size_t n = in.read(buf.data.get() + had, buf.capacity - had);
                buf.size += n;
                eof = n == 0;
                whole = whole || std::memchr(buf.data.get() + had, '\n', n) != nullptr;
            }
            want = block_bytes;
            if (first) {
                first = false;
                if (buf.view().starts_with(BYTE_ORDER_MARK)) start = 3;
            }
            const std::string_view held(buf.data.get() + start, buf.size - start);
            if (passing_over) {
                // The line past the limit ends at the first line feed.
                const std::size_t end = held.find('\n');
                if (end == std::string_view::npos && !eof) {
                    buf.size = start = 0;
                    continue;
                }
                passing_over = false;
                skip(too_long(name + " line " + std::to_string(++line), limit));
                start = end == std::string_view::npos ? buf.size : start + end + 1;
            }
            // Whole lines, and at the end the last line without a line feed.
            char* data = buf.data.get();
            const auto* last = static_cast<const char*>(::memrchr(data + start, '\n', buf.size - start));
            std::size_t cut = last == nullptr ? start : static_cast<std::size_t>(last - data) + 1;
            std::size_t count = line_feeds(data + start, cut - start);
            if (eof && cut < buf.size) {
                cut = buf.size;
                ++count;
            }
            if (count == 0) {
                if (eof) return;
                // A line longer than a block: read on, unless it is past the limit.
                if (limit != 0 && buf.size - start > limit) {
                    passing_over = true;
                    buf.size = start = 0;
                } else if (start > 0) {
                    std::memmove(data, data + start, buf.size - start);
                    buf.size -= start;
                    start = 0;
                } else {
                    // Twice as much, but not much past the limit: a line
                    // over it is found before it is held.
                    want = std::max(buf.size + block_bytes,
                                    std::min(2 * buf.size, limit != 0 ? limit + block_bytes : SIZE_MAX));
                }
                continue;
            }
            if (count > BLOCK_DOCUMENTS) {
                // Short documents: copied out BLOCK_DOCUMENTS to a block, and
                // the unfinished line moved to the front for the next read.
                for (std::size_t from = start; from < cut;) {
                    std::size_t to = from, lines = 0;
                    for (; lines < BLOCK_DOCUMENTS && to < cut; ++lines) {
                        const auto* feed = static_cast<const char*>(std::memchr(data + to, '\n', cut - to));
                        to = feed == nullptr ? cut : static_cast<std::size_t>(feed - data) + 1;
                    }
                    Block b = lines_block(kind, line + 1);
                    line += lines;
                    b.data.reserve(to - from);
                    std::memcpy(b.data.data.get(), data + from, to - from);
                    b.data.size = to - from;
                    if (!checked) checked = kind_checked(b.data.view(), name, kind);
                    hand_on(std::move(b));
                    from = to;
                }
                std::memmove(data, data + cut, buf.size - cut);
                buf.size -= cut;
                start = 0;
                if (eof && buf.size == 0) return;
                continue;
            }
            // Up to BLOCK_DOCUMENTS lines: the buffer is the block.
            Block b = lines_block(kind, line + 1);
            line += count;
            // The rest, an unfinished line, starts the next block's bytes.
            const std::size_t rest = buf.size - cut;
            Bytes next;
            next.reserve(std::max(block_bytes, rest) + block_bytes / 4);
            std::copy(buf.data.get() + cut, buf.data.get() + buf.size, next.data.get());
            next.size = rest;
            if (start > 0) std::memmove(buf.data.get(), buf.data.get() + start, cut - start);
            buf.size = cut - start;
            b.data = std::move(buf);
            if (!checked) checked = kind_checked(b.data.view(), name, kind);
            hand_on(std::move(b));
            buf = std::move(next);
            start = 0;
            if (eof && buf.size == 0) return;
        }
    }

    void jsonl(const std::string& name) {
        // A source copied on its first reading is read from the copy alone:
        // opening a named pipe again would wait for a writer that never comes.
        if (std::optional<Input> copy = corpus_.copies ? corpus_.copies->copy_of(source_, name) : std::nullopt) {
            struct stat st {};
            if (name == "-" ? ::fstat(STDIN_FILENO, &st) == 0 : ::stat(name.c_str(), &st) == 0) {
                sources_.insert({st.st_dev, st.st_ino});
            }
            document_lines(*copy, name);
            return;
        }
        Input in = Input::open(name);
        if (!first_reading(in, name)) return;
        if (corpus_.copies != nullptr) corpus_.copies->copy(source_, in);
        document_lines(in, name);
    }

    // A regular, uncompressed JSON Lines file for the workers to read in
    // ranges, after its first document's kind is checked here. The ranges
    // hold about BLOCK_DOCUMENTS documents each, as many bytes as those
    // counted so far took (up to BLOCK_BYTES, from a small first range),
    // so that a block of short documents does not wait with far more
    // outcomes than a block of long ones.
    void range_blocks(Input&& from, std::uint64_t size, const std::string& name) {
        auto r = std::make_shared<LineRanges>(std::move(from), corpus_.max_bytes);
        char head[3] = {};
        if (read_fully(r->in, head, 3, 0) == 3 && std::memcmp(head, BYTE_ORDER_MARK, 3) == 0) r->start = 3;
        {
            std::uint64_t at = 0;
            Input in = Input::of(
                [&](char* buf, std::size_t n) {
                    n = r->in.read_at(buf, n, at);
                    at += n;
                    return n;
                },
                name);
            LineReader lines(in, corpus_.max_bytes);
            std::string_view line;
            while (lines.next(line)) {
                if (lines.overlong() || blank(line)) continue;
                check_kind(line, name, Item::Kind::json_document);
                break;
            }
        }
        // The first ranges, cut before any is counted, and the fewest bytes
        // of any.
        constexpr std::uint64_t FIRST_RANGE = std::uint64_t{64} << 10, MIN_RANGE = std::uint64_t{4} << 10;
        for (std::uint64_t begin = 0; begin < size;) {
            Block b;
            b.kind = Block::Kind::range;
            b.source = source_;
            b.line_kind = Item::Kind::json_document;
            b.ranges = r;
            b.begin = begin;
            std::uint64_t bytes = corpus_.range_bytes;
            {
                std::lock_guard lock(r->m);
                if (bytes == 0) {
                    const std::size_t lines = r->before[r->known];
                    bytes = lines == 0 ? FIRST_RANGE : r->ends[r->known - 1] / lines * BLOCK_DOCUMENTS;
                    bytes = std::clamp<std::uint64_t>(bytes, MIN_RANGE, BLOCK_BYTES);
                }
                b.end = begin + std::min(bytes, size - begin);
                b.range = r->lines.size();
                r->lines.push_back(LineRanges::NOT_COUNTED);
                r->ends.push_back(b.end);
            }
            begin = b.end;
            hand_on(std::move(b));
        }
    }

    // The documents of a JSON Lines source, as items or in blocks.
    void document_lines(Input& from, const std::string& name) {
        if (emit_block_ != nullptr) {
            // (A file that says it is empty may be one of the kernel's, whose
            // bytes only reading finds.)
            if (std::optional<std::uint64_t> size = from.regular_size(); size && *size > 0) {
                range_blocks(std::move(from), *size, name);
                return;
            }
            from.decode_ahead(threads_);
            line_blocks(from, name, Item::Kind::json_document, {});
        } else {
            LineReader lines(from, corpus_.max_bytes);
            json_lines(lines, name, Item::Kind::json_document);
        }
    }

    // The records of a binary file: version 2 and 3 frames gathered into
    // blocks for the workers to decode (a block's records are of one part:
    // their texts went through one transform), everything else (version 1
    // records, what could not be read) as items between them.
    void frame_blocks(BinaryRecordReader& records) {
        Block b;
        Record rec;
        std::string problem;
        std::string_view frame;
        auto gathered = [&] {
            if (b.data.size == 0) return;
            hand_on(std::move(b));
            b = Block{};
        };
        std::size_t count = 0;
        while (records.next_frame(frame, rec, problem)) {
            if (frame.empty()) {
                gathered();
                count = 0;
                if (!problem.empty()) {
                    skip(std::move(problem));
                } else {
                    rec.source = source_;
                    Result r;
                    r.record = std::move(rec);
                    done(std::move(r));
                }
                continue;
            }
            if (b.data.size != 0 && b.segment != records.segment()) {
                gathered();
                count = 0;
            }
            if (b.data.size == 0) {
                b.kind = Block::Kind::frames;
                b.source = source_;
                b.segment = records.segment();
                b.data.reserve(std::max(RECORD_BLOCK_BYTES, frame.size()) + RECORD_BLOCK_BYTES / 4);
            } else if (b.data.capacity - b.data.size < frame.size()) {
                b.data.reserve(b.data.size + frame.size() + RECORD_BLOCK_BYTES / 4);
            }
            std::memcpy(b.data.data.get() + b.data.size, frame.data(), frame.size());
            b.data.size += frame.size();
            if (++count == BLOCK_DOCUMENTS || b.data.size >= RECORD_BLOCK_BYTES) {
                gathered();
                count = 0;
            }
        }
        gathered();
    }

    void fingerprints(const std::string& name) {
        Input in = Input::open(name);
        if (!first_reading(in, name)) return;
        if (emit_block_ != nullptr) in.decode_ahead(threads_);
        std::string head(BINARY_HEADER, '\0');
        std::size_t got = 0;
        while (got < head.size()) {
            const std::size_t n = in.read(head.data() + got, head.size() - got);
            if (n == 0) break;
            got += n;
        }
        head.resize(got);
        // A binary file starts with its header, or what is left of it; a
        // JSON one with a brace, white space or a byte-order mark.
        if (got > 0 && std::memcmp(head.data(), BINARY_MAGIC, std::min<std::size_t>(got, 7)) == 0) {
            BinaryRecordReader records(in, name, std::move(head));
            if (emit_block_ != nullptr) {
                frame_blocks(records);
                return;
            }
            Record rec;
            std::string problem;
            while (records.next(rec, problem)) {
                if (!problem.empty()) {
                    skip(std::move(problem));
                    continue;
                }
                rec.source = source_;
                Result r;
                r.record = std::move(rec);
                done(std::move(r));
            }
        } else if (emit_block_ != nullptr) {
            line_blocks(in, name, Item::Kind::json_fingerprint, head);
        } else {
            LineReader lines(in, corpus_.max_bytes, '\n', true, std::move(head));
            json_lines(lines, name, Item::Kind::json_fingerprint);
        }
    }

    const Corpus& corpus_;
    const std::function<void(Item&&)>* emit_ = nullptr;
    const std::function<void(Block&&)>* emit_block_ = nullptr;
    bool lend_lines_ = false;
    unsigned threads_ = 1;
    Block block_;  // items gathered, not yet handed on
    std::uint64_t block_bytes_ = 0;
    std::uint32_t source_ = 0;
    IdentitySet files_, directories_, sources_;
};

}  // namespace

void read_range(Block& block) {
    LineRanges& r = *block.ranges;
    std::size_t count = 0;
    try {
        count = read_lines(block, r);
    } catch (...) {
        std::lock_guard lock(r.m);
        if (!r.failed) r.failed = std::current_exception();
        r.counted.notify_all();
        throw;
    }
    const std::size_t k = block.range;
    std::unique_lock lock(r.m);
    r.lines[k] = count;
    if (r.known == k) {
        for (; r.known < r.lines.size() && r.lines[r.known] != LineRanges::NOT_COUNTED; ++r.known) {
            r.before.push_back(r.before.back() + r.lines[r.known]);
        }
        r.counted.notify_all();
    }
    if (count == 0) {
        block.data.size = block.skip = 0;  // at most a part of a line that started before
    } else {
        r.counted.wait(lock, [&] { return r.known >= k || r.failed; });
        if (r.known < k) std::rethrow_exception(r.failed);
        block.first_line = r.before[k] + 1;
    }
    lock.unlock();
    block.kind = Block::Kind::lines;
    block.ranges.reset();
}

void Bytes::reserve(std::size_t n) {
    if (n <= capacity) return;
    std::unique_ptr<char[]> more(new char[n]);
    if (size != 0) std::memcpy(more.get(), data.get(), size);
    data = std::move(more);
    capacity = n;
}

bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

std::string too_long(const std::string& where, std::uint64_t limit) {
    return where + ": longer than " + byte_size(limit) + " (--max-bytes)";
}

void read_sources(const Corpus& corpus, const std::function<void(Item&&)>& emit, bool lend_lines) {
    Reader(corpus, emit, lend_lines).run();
}

void read_blocks(const Corpus& corpus, unsigned threads, const std::function<void(Block&&)>& emit) {
    Reader(corpus, emit, threads).run();
}

void check_sources(const Corpus& corpus) {
    bool standard_input = false;
    for (const Source& s : corpus.sources) {
        if (s.name == "-") {
            if (standard_input)
                throw InputError(Error::Kind::usage, "-",
                                 "standard input (-) is named more than once: it can be read once");
            standard_input = true;
            continue;
        }
        struct stat st {};
        const bool found = ::stat(s.name.c_str(), &st) == 0;
        if (s.kind == Source::Kind::path && found && S_ISDIR(st.st_mode)) {
            DIR* d = ::opendir(s.name.c_str());
            if (d == nullptr)
                throw system_failure<InputError>(Error::Kind::read, s.name, "cannot read directory", errno);
            ::closedir(d);
            continue;
        }
        // A FIFO is not opened to be checked: closing it again would lose
        // what a writer had already put in it, or kill the writer with
        // SIGPIPE, before the real read.
        if (found && S_ISFIFO(st.st_mode)) {
            if (::faccessat(AT_FDCWD, s.name.c_str(), R_OK, AT_EACCESS) != 0) {
                throw system_failure<InputError>(Error::Kind::read, s.name, "cannot open", errno);
            }
            continue;
        }
        Input::open(s.name);
    }
}

namespace {

// What messages call a source: how it was named.
std::string source_name(const Source& s) {
    if (s.name == "-") return "standard input";
    switch (s.kind) {
        case Source::Kind::path: return "the input " + s.name;
        case Source::Kind::list: return "the input --list " + s.name;
        case Source::Kind::jsonl: return "the input --jsonl " + s.name;
        case Source::Kind::fingerprints: return "the input --fingerprints " + s.name;
    }
    return s.name;
}

}  // namespace

void check_outputs(Corpus& corpus, const std::vector<Output>& outputs, const std::string& keep_out) {
    // What the run reads by name: its sources, standard input, and the sets
    // beside stored fingerprints.
    std::vector<std::pair<FileIdentity, std::string>> read;
    for (const Source& s : corpus.sources) {
        struct stat st {};
        const bool found = s.name == "-" ? ::fstat(STDIN_FILENO, &st) == 0 : ::stat(s.name.c_str(), &st) == 0;
        if (found && S_ISREG(st.st_mode)) read.emplace_back(FileIdentity{st.st_dev, st.st_ino}, source_name(s));
        const std::string sets = shingle_file_for(s.name);
        if (s.kind == Source::Kind::fingerprints && ::stat(sets.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            read.emplace_back(FileIdentity{st.st_dev, st.st_ino},
                              sets + " (the shingle sets of --fingerprints " + s.name + ")");
        }
    }
    auto name = [](const Output& o) {
        return o.path.empty() || o.path == "-" ? "standard output (" + o.option + ")" : o.option + " " + o.path;
    };
    auto refuse = [&](const Output& o, const std::string& why) {
        throw InputError(Error::Kind::usage, o.path, name(o) + " " + why);
    };
    std::vector<Destination> destinations;
    for (const Output& o : outputs) destinations.emplace_back(o.path);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const Output& o = outputs[i];
        for (const auto& [file, input] : read) {
            if (destinations[i].is(file)) refuse(o, "would be written over " + input + ": choose another file");
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (destinations[i].clashes_with(destinations[j])) {
                refuse(o, "and " + name(outputs[j]) + " are one file: each output needs a file of its own");
            }
        }
        if (!keep_out.empty() && destinations[i].inside(keep_out)) {
            refuse(o, "is inside the index " + keep_out +
                          ": writing it would damage the index (choose a file outside its directory)");
        }
        if (auto file = destinations[i].file()) corpus.written.push_back({*file, name(o)});
    }
}

}  // namespace vorn::dedup
