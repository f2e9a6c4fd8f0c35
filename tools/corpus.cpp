/*
 * Turns the configured sources into fingerprint results, hands them to a callback in input order,
 * and formats records for storage. A reader thread walks the sources and emits numbered tasks into
 * a queue, worker threads turn each task into a Result, and the calling thread takes the results
 * out of a map by number. Queue, map, counters and stop flag are shared under one mutex and one
 * condition variable. A bad document becomes a Result with an error and the run goes on, while an
 * InputError ends it. The binary writer and the binary reader have to agree on one byte layout.
 */
#include "corpus.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "json.hpp"

namespace vorn_tools {

namespace {

namespace fs = std::filesystem;

// One unit of work on its way from the reader to a worker. The kind decides which other fields
// count: a file task uses the name alone, the JSON kinds use name, line and data, and a done task
// carries its result.
struct Task {
    enum class Kind { file, json_document, json_fingerprint, done } kind = Kind::file;
    // Set by emit under the lock, not where the task is built; it fixes the place of the result in
    // the output.
    std::size_t index = 0;
    std::string name;    // file path, or the JSON Lines file's name
    std::size_t line = 0;
    std::string data;    // the JSON line
    Result result;       // Kind::done: already known
};

// Leaves stdin open when a File around it goes away. A failed open gives a null File, for which
// unique_ptr does not call this.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != stdin) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Named files are opened in binary mode, so that the bytes arrive unchanged on platforms that
// translate line ends. A null File means that the open failed, with the reason in errno.
File open_input(const std::string& name) {
    if (name == "-") return File(stdin);
    return File(std::fopen(name.c_str(), "rb"));
}

std::string errno_text(int err) { return std::strerror(err); }

// Reads lines of any length through fread; the line feed is dropped. `prefix`
// holds bytes already taken from the file.
class LineReader {
public:
    explicit LineReader(std::FILE* f, std::string prefix = {}) : f_(f), buf_(std::move(prefix)) {}

    // False means that no line is left. A last line without a line feed is still returned. A read
    // error looks like the end of the file here, so callers have to check ferror afterwards.
    bool next(std::string& line) {
        for (;;) {
            // Resumes behind what was already searched, so that a line spread over many chunks is
            // not searched from its start with each new chunk.
            std::size_t nl = buf_.find('\n', scanned_);
            if (nl != std::string::npos) {
                line.assign(buf_, pos_, nl - pos_);
                pos_ = scanned_ = nl + 1;
                return true;
            }
            if (eof_) {
                if (pos_ == buf_.size()) return false;
                line.assign(buf_, pos_);
                pos_ = scanned_ = buf_.size();
                return true;
            }
            // Drops the lines already returned and keeps the unfinished one. With "ab\ncd" in the
            // buffer and "ab" returned, pos_ is 3, the erase leaves "cd", scanned_ becomes 2, and
            // the next chunk is appended behind it.
            buf_.erase(0, pos_);
            scanned_ = buf_.size();
            pos_ = 0;
            char chunk[1 << 16];
            std::size_t n = std::fread(chunk, 1, sizeof chunk, f_);
            if (n == 0) eof_ = true;
            buf_.append(chunk, n);
        }
    }

private:
    std::FILE* f_;
    std::string buf_;
    // pos_ is the start of the next line, scanned_ the first byte not yet searched for a line
    // feed: pos_ <= scanned_ <= buf_.size().
    std::size_t pos_ = 0, scanned_ = 0;
    bool eof_ = false;
};

// True for an empty string too. Counting the carriage return as blank covers the empty lines of
// files with CRLF line ends.
bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// The missing record is what marks the document as skipped.
Result failure(std::string message) {
    Result r;
    r.error = std::move(message);
    return r;
}

// `where` names the document in messages and can say more than the id, such as the line it came
// from. An error of the fingerprint library becomes a failed Result here, so one bad document does
// not end the run.
Result fingerprint_text(std::string id, bool id_is_file, const std::string& text, const std::string& where) {
    try {
        vorn::text::Fingerprint fp = vorn::text::Fingerprint::of(text);
        Record rec;
        rec.id = std::move(id);
        rec.id_is_file = id_is_file;
        rec.words = fp.word_count();
        rec.shingles = fp.shingle_count();
        rec.canonical_bytes = fp.canonical_text().size();
        rec.lanes = fp.signature();
        Result r;
        r.record = std::move(rec);
        return r;
    } catch (const vorn::text::Error& e) {
        if (e.code() == vorn::text::Errc::utf8) return failure(where + ": not well-formed UTF-8");
        return failure(where + ": fingerprint failed: " + e.what());
    }
}

// A JSON Lines document: an object with the id and text fields.
Result json_document(const Task& t, const Options& o) {
    // Until the id is known, messages name the document by file and line; afterwards `where` is
    // rebuilt to begin with the id.
    std::string where = t.name + " line " + std::to_string(t.line);
    std::string error;
    auto v = json::parse(t.data, error);
    if (!v) return failure(where + ": invalid JSON: " + error);
    if (v->kind != json::Value::Kind::object) return failure(where + ": not a JSON object");
    const json::Value* id = v->find(o.id_field);
    if (id == nullptr) return failure(where + ": no \"" + o.id_field + "\" field");
    // A number is used as its text, so 17 and "17" give the same id.
    if (id->kind != json::Value::Kind::string && id->kind != json::Value::Kind::number) {
        return failure(where + ": \"" + o.id_field + "\" is not a string or a number");
    }
    where = "id " + json::quote(id->text) + " (" + where + ")";
    const json::Value* text = v->find(o.text_field);
    if (text == nullptr) return failure(where + ": no \"" + o.text_field + "\" field");
    if (text->kind != json::Value::Kind::string) return failure(where + ": \"" + o.text_field + "\" is not a string");
    return fingerprint_text(id->text, false, text->text, where);
}

// A count written as plain decimal digits, at most `max`.
bool parse_count(const json::Value* v, std::uint64_t max, std::uint64_t& out) {
    // A null v, from a member that is not there, fails like a wrong one. The digit loop refuses
    // signs, fractions and exponents, so -1, 1.0 and 1e3 fail. `out` is written only on success.
    if (v == nullptr || v->kind != json::Value::Kind::number || v->text.empty()) return false;
    std::uint64_t n = 0;
    for (char c : v->text) {
        if (c < '0' || c > '9') return false;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests n * 10 + digit > max without computing it, as it could overflow. With max
        // 4294967295 and n 429496729, the digit 5 gives the limit 429496729 and passes; the digit
        // 6 gives 429496728 and is refused.
        if (n > (max - digit) / 10) return false;
        n = n * 10 + digit;
    }
    out = n;
    return true;
}

bool parse_u32(const json::Value* v, std::uint32_t& out) {
    std::uint64_t n = 0;
    if (!parse_count(v, 0xFFFFFFFFu, n)) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

// A record as `vorn-text fingerprint` prints it by default.
Result json_fingerprint(const Task& t) {
    std::string where = t.name + " line " + std::to_string(t.line);
    std::string error;
    auto v = json::parse(t.data, error);
    if (!v) return failure(where + ": invalid JSON: " + error);
    if (v->kind != json::Value::Kind::object) return failure(where + ": not a JSON object");
    Record rec;
    const json::Value* id = v->find("file");
    // "file" wins when both members are present, and leaves id_is_file at its default of true.
    if (id == nullptr) {
        id = v->find("id");
        rec.id_is_file = false;
    }
    if (id == nullptr || id->kind != json::Value::Kind::string) return failure(where + ": no \"file\" or \"id\" string");
    rec.id = id->text;
    where = json::quote(rec.id) + " (" + where + ")";
    if (!parse_u32(v->find("words"), rec.words) || !parse_u32(v->find("shingles"), rec.shingles)) {
        return failure(where + ": \"words\" and \"shingles\" must be 32-bit counts");
    }
    // Only informative, so it may be left out; but not given wrong.
    if (const json::Value* cb = v->find("canonical_bytes");
        cb != nullptr && !parse_count(cb, ~std::uint64_t{0}, rec.canonical_bytes)) {
        return failure(where + ": \"canonical_bytes\" must be a 64-bit count");
    }
    const json::Value* sig = v->find("signature");
    if (sig == nullptr || sig->kind != json::Value::Kind::array || sig->items.size() != rec.lanes.size()) {
        return failure(where + ": \"signature\" must be an array of 128 lanes");
    }
    for (std::size_t i = 0; i < rec.lanes.size(); ++i) {
        const json::Value& lane = sig->items[i];
        bool ok = lane.kind == json::Value::Kind::string && lane.text.size() == 16;
        std::uint64_t x = 0;
        // Builds the lane from its highest digit down: "00000000000000ff" ends with 15 and then 15
        // * 16 + 15 = 255. A bad digit makes d -1 and spoils x, but ok then ends the loop and x is
        // not stored.
        for (std::size_t k = 0; ok && k < 16; ++k) {
            char c = lane.text[k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            ok = d >= 0;
            x = x << 4 | static_cast<std::uint64_t>(d);
        }
        if (!ok) return failure(where + ": lane " + std::to_string(i) + " is not 16 lowercase hexadecimal digits");
        rec.lanes[i] = x;
    }
    Result r;
    r.record = std::move(rec);
    return r;
}

Result run_task(Task& t, const Options& o) {
    switch (t.kind) {
        case Task::Kind::file: return fingerprint_file(t.name);
        case Task::Kind::json_document: return json_document(t, o);
        case Task::Kind::json_fingerprint: return json_fingerprint(t);
        // Results that the reader already knows still travel through the queue, which keeps errors
        // and binary records in input order among documents that need work.
        case Task::Kind::done: return std::move(t.result);
    }
    return failure("unknown task");
}

// Each byte is widened before its shift: an unsigned char would be promoted to int, where 0x80 <<
// 24 does not fit.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = v << 8 | p[b];
    return v;
}
// Writes the low `bytes` bytes of v, lowest first, whatever the byte order of the machine: 0x0102
// in 4 bytes gives 02 01 00 00. le32 and le64 read this back.
void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) out += static_cast<char>(v >> (8 * b) & 0xFF);
}

// Producer side: turns the sources into tasks and hands them to `emit`.
class Reader {
public:
    Reader(const Options& o, std::function<void(Task&&)> emit) : options_(o), emit_(std::move(emit)) {}

    // emit_ blocks while too many documents are under way and throws when the run is being
    // stopped, so the methods below hold their files in handles that close on unwinding.
    void run() {
        for (const Source& s : options_.sources) {
            switch (s.kind) {
                case Source::Kind::path: path(s.name); break;
                case Source::Kind::list: list(s.name); break;
                case Source::Kind::jsonl: jsonl(s.name); break;
                case Source::Kind::fingerprints: fingerprints(s.name); break;
            }
        }
    }

private:
    void file(std::string name) {
        Task t{Task::Kind::file, 0, std::move(name), 0, {}, {}};
        emit_(std::move(t));
    }
    // Reports a problem as one skipped entry, in its place in the output. Unlike a thrown
    // InputError it lets the run go on.
    void error(std::string message) {
        Task t{Task::Kind::done, 0, {}, 0, {}, failure(std::move(message))};
        emit_(std::move(t));
    }

    // A directory's regular files at any depth, in path order; anything else is one file.
    void path(const std::string& name) {
        std::error_code ec;
        if (name == "-" || !fs::is_directory(name, ec)) {
            file(name);
            return;
        }
        // Collected and sorted before the first task is emitted, because a directory iterator
        // gives its entries in no fixed order.
        std::vector<std::string> files;
        fs::recursive_directory_iterator it(name, fs::directory_options::none, ec), end;
        if (ec) {
            error(name + ": cannot read directory: " + ec.message());
            return;
        }
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            // A separate error code, so that a failed type query is not taken for a failed walk.
            std::error_code type_ec;
            if (it->is_regular_file(type_ec)) files.push_back(it->path().string());
        }
        // The files found before the walk broke off are still fingerprinted; this entry comes
        // ahead of them.
        if (ec) error(name + ": cannot read the whole directory: " + ec.message());
        std::sort(files.begin(), files.end());
        for (auto& f : files) file(std::move(f));
    }

    // Entries go through path, so a list may name directories. A list that cannot be read stops
    // the run, while a file in it that cannot be opened is skipped.
    void list(const std::string& name) {
        File f = open_input(name);
        if (!f) throw InputError{name + ": cannot open: " + errno_text(errno)};
        LineReader lines(f.get());
        std::string line;
        while (lines.next(line)) {
            // Without this the carriage return of a CRLF list would become part of the file name.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) path(line);
        }
        if (std::ferror(f.get()) != 0) throw InputError{name + ": cannot read: " + errno_text(errno)};
    }

    // Each line that is not blank as a task of `kind`, numbered from 1.
    void json_lines(LineReader& lines, const std::string& name, Task::Kind kind) {
        // Counts blank lines too, so the number in a message is the line's real place in the file.
        std::size_t number = 0;
        std::string line;
        while (lines.next(line)) {
            ++number;
            if (blank(line)) continue;
            Task t{kind, 0, name, number, std::move(line), {}};
            emit_(std::move(t));
            line = std::string();
        }
    }

    void jsonl(const std::string& name) {
        File f = open_input(name);
        if (!f) throw InputError{name + ": cannot open: " + errno_text(errno)};
        LineReader lines(f.get());
        json_lines(lines, name, Task::Kind::json_document);
        if (std::ferror(f.get()) != 0) throw InputError{name + ": cannot read: " + errno_text(errno)};
    }

    void fingerprints(const std::string& name) {
        File f = open_input(name);
        if (!f) throw InputError{name + ": cannot open: " + errno_text(errno)};
        char head[sizeof kBinaryMagic];
        // A pipe cannot be rewound, so bytes that turn out not to be the magic are passed on as a
        // prefix. A file shorter than the magic is read as JSON Lines, and an empty one gives no
        // tasks.
        std::size_t got = std::fread(head, 1, sizeof head, f.get());
        if (got == sizeof head && std::memcmp(head, kBinaryMagic, sizeof head) == 0) {
            binary_fingerprints(name, f.get());
        } else {
            // JSON Lines: the bytes already read start the first line.
            LineReader lines(f.get(), std::string(head, got));
            json_lines(lines, name, Task::Kind::json_fingerprint);
        }
        if (std::ferror(f.get()) != 0) throw InputError{name + ": cannot read: " + errno_text(errno)};
    }

    // Reads the records behind the magic in the layout of binary_record. They are emitted one by
    // one, so the records ahead of a damaged one are already passed on when the InputError is
    // thrown.
    void binary_fingerprints(const std::string& name, std::FILE* f) {
        std::size_t count = 0;
        unsigned char len_bytes[4];
        for (;;) {
            std::size_t got = std::fread(len_bytes, 1, 4, f);
            // The file may end only between records: 1 to 3 bytes of a length already count as
            // truncation.
            if (got == 0 && std::feof(f)) return;
            auto truncated = [&] {
                return InputError{name + ": truncated after " + std::to_string(count) + " records"};
            };
            if (got != 4) throw truncated();
            std::uint32_t id_len = le32(len_bytes);
            // Checked before the id is allocated, since a damaged length could otherwise ask for
            // almost 4 GiB.
            if (id_len > (1u << 20)) {
                throw InputError{name + ": record " + std::to_string(count + 1) + " is damaged (id of " +
                                 std::to_string(id_len) + " bytes)"};
            }
            std::string id(id_len, '\0');
            unsigned char body[1 + 4 + 4 + 8 + VORN_TEXT_SIGNATURE_LANES * VORN_TEXT_LANE_BYTES];
            if (std::fread(id.data(), 1, id_len, f) != id_len || std::fread(body, 1, sizeof body, f) != sizeof body) {
                throw truncated();
            }
            if (body[0] > 1) {
                throw InputError{name + ": record " + std::to_string(count + 1) + " is damaged (id kind " +
                                 std::to_string(body[0]) + ")"};
            }
            Record rec;
            rec.id = std::move(id);
            rec.id_is_file = body[0] == 1;
            // The offsets follow from the sizes in front: the kind takes byte 0, so words start at
            // 1, shingles at 5, canonical bytes at 9 and lane i at 17 + 8 * i, which puts lane 2
            // at 33.
            rec.words = le32(body + 1);
            rec.shingles = le32(body + 5);
            rec.canonical_bytes = le64(body + 9);
            for (std::size_t i = 0; i < rec.lanes.size(); ++i) rec.lanes[i] = le64(body + 17 + 8 * i);
            Result r;
            r.record = std::move(rec);
            Task t{Task::Kind::done, 0, {}, 0, {}, std::move(r)};
            emit_(std::move(t));
            ++count;
        }
    }

    const Options& options_;
    std::function<void(Task&&)> emit_;
};

}  // namespace

std::optional<std::string> read_file(const std::string& name, std::string& error) {
    File f = open_input(name);
    if (!f) {
        error = name + ": cannot open: " + errno_text(errno);
        return std::nullopt;
    }
    std::string data;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.append(buf, n);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart, so
    // that a partial text is not fingerprinted.
    if (std::ferror(f.get()) != 0) {
        error = name + ": cannot read: " + errno_text(errno);
        return std::nullopt;
    }
    return data;
}

Result fingerprint_file(const std::string& name) {
    std::string error;
    auto text = read_file(name, error);
    if (!text) return failure(error);
    return fingerprint_text(name, true, *text, name);
}

// A directory is tried at its top level, and the paths inside a list are not looked at; trouble
// there shows up during the run.
void check_sources(const Options& options) {
    for (const Source& s : options.sources) {
        if (s.name == "-") continue;
        std::error_code ec;
        if (s.kind == Source::Kind::path && fs::is_directory(s.name, ec)) {
            fs::directory_iterator it(s.name, ec);
            if (ec) throw InputError{s.name + ": cannot read directory: " + ec.message()};
            continue;
        }
        File f = open_input(s.name);
        if (!f) throw InputError{s.name + ": cannot open: " + errno_text(errno)};
    }
}

void fingerprint_corpus(const Options& options, const std::function<void(Result&&)>& sink) {
    unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    // With 4 threads this is 48. Queued, running and finished documents all count, so a slow one
    // makes the reader wait instead of letting the results behind it pile up.
    const std::size_t window = 8 * std::size_t{threads} + 16;  // documents read but not yet handed to sink

    std::mutex m;
    // The reader, the workers and the caller wait here for different conditions. notify_all is
    // needed, as notify_one could wake a thread that has nothing to do and leave the right one
    // asleep.
    std::condition_variable changed;
    std::deque<Task> queue;
    std::map<std::size_t, Result> finished;
    // delivered is also the index of the next result to hand out.
    std::size_t produced = 0, delivered = 0;
    bool reading_done = false, stop = false;
    std::optional<InputError> input_error;

    auto emit = [&](Task&& t) {
        std::unique_lock lock(m);
        // A full window cannot block for good: the task that delivery waits for has then already
        // been queued.
        changed.wait(lock, [&] { return stop || produced - delivered < window; });
        if (stop) throw InputError{};  // unwinds the reader; the message is the first error's
        t.index = produced++;
        queue.push_back(std::move(t));
        changed.notify_all();
    };

    std::thread reader([&] {
        std::optional<InputError> err;
        try {
            Reader(options, emit).run();
        } catch (InputError& e) {
            err = std::move(e);
        }
        std::lock_guard lock(m);
        // The empty message that emit throws on a stop is filtered out here, so stopping is not
        // reported as an input error.
        if (err && !err->message.empty() && !input_error) input_error = std::move(err);
        reading_done = true;
        changed.notify_all();
    });

    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; ++w) {
        workers.emplace_back([&] {
            for (;;) {
                Task t;
                {
                    std::unique_lock lock(m);
                    changed.wait(lock, [&] { return stop || !queue.empty() || reading_done; });
                    // The end of reading alone does not end a worker; it goes on until the queue
                    // is drained. A stop abandons what is still queued.
                    if (stop || queue.empty()) return;
                    t = std::move(queue.front());
                    queue.pop_front();
                }
                // Runs without the lock, so documents are fingerprinted in parallel. Results
                // finish in any order and wait in the map for their turn.
                Result r = run_task(t, options);
                std::lock_guard lock(m);
                finished.emplace(t.index, std::move(r));
                changed.notify_all();
            }
        });
    }

    // The lock is released before the joins, because the threads need the mutex to see `stop` and
    // leave.
    auto shut_down = [&] {
        {
            std::lock_guard lock(m);
            stop = true;
            changed.notify_all();
        }
        reader.join();
        for (auto& w : workers) w.join();
    };

    try {
        for (;;) {
            Result r;
            {
                std::unique_lock lock(m);
                changed.wait(lock, [&] {
                    return finished.count(delivered) != 0 || input_error || (reading_done && delivered == produced);
                });
                // Ends delivery even when more results are ready. The sink may already have
                // received earlier ones by the time the error is thrown.
                if (input_error) break;
                if (finished.count(delivered) == 0) break;  // all delivered
                auto it = finished.find(delivered);
                r = std::move(it->second);
                finished.erase(it);
                ++delivered;
                changed.notify_all();
            }
            // Called without the lock, so a slow sink does not hold up the workers.
            sink(std::move(r));
        }
    } catch (...) {
        // The threads use this function's locals by reference, so they have to be joined before an
        // exception from the sink unwinds them.
        shut_down();
        throw;
    }
    shut_down();
    if (input_error) throw *input_error;
}

std::string json_record(const Record& r) {
    std::string line = std::string("{\"") + (r.id_is_file ? "file" : "id") + "\":" + json::quote(r.id) +
                       ",\"words\":" + std::to_string(r.words) + ",\"shingles\":" + std::to_string(r.shingles) +
                       ",\"canonical_bytes\":" + std::to_string(r.canonical_bytes) + ",\"signature\":[";
    for (std::size_t i = 0; i < r.lanes.size(); ++i) {
        // Exactly large enough: a comma, two quotes, 16 digits and the terminating zero make 20
        // bytes.
        char lane[20];
        std::snprintf(lane, sizeof lane, "%s\"%016llx\"", i == 0 ? "" : ",",
                      static_cast<unsigned long long>(r.lanes[i]));
        line += lane;
    }
    return line + "]}\n";
}

// The magic is not part of a record; the reader expects it once, at the head of the file, so
// whoever writes a file has to put it there first.
std::string binary_record(const Record& r) {
    std::string out;
    out.reserve(4 + r.id.size() + 1 + 16 + VORN_TEXT_SIGNATURE_LANES * VORN_TEXT_LANE_BYTES);
    put_le(out, r.id.size(), 4);
    out += r.id;
    out += static_cast<char>(r.id_is_file ? 1 : 0);
    put_le(out, r.words, 4);
    put_le(out, r.shingles, 4);
    put_le(out, r.canonical_bytes, 8);
    for (std::uint64_t lane : r.lanes) put_le(out, lane, 8);
    return out;
}

}  // namespace vorn_tools
