// The index: opened (locked for the one writer) or created, and the batch
// it runs between commits: its documents matched chunk by chunk, its
// latest documents written as segments, and its commit.
#include "vorn/dedup/index/index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

#include "vorn/dedup/io/json.h"
#include "vorn/dedup/io/safe_file.h"
#include "vorn/dedup/io/threads.h"
#include "vorn/dedup/search/search.h"
#include "vorn/text/segment.h"
#include "dedup/index/state.h"
#include "dedup/io/spill.h"

namespace vorn::dedup {

namespace {

constexpr std::size_t CHUNK_DOCS = 8192;                       // documents matched against the segments together
constexpr std::size_t DEFAULT_MEMORY = std::size_t{32} << 20;  // for a batch's documents kept in memory
constexpr std::size_t TAIL_DOC_BYTES = 2048;                   // one of them, with its keys
constexpr int OPEN_ATTEMPTS = 20;                 // a reader's retries while writers replace the files it opens
constexpr std::size_t DEFAULT_MAX_MATCHES = 100;  // listed per document
// Matches held at once for a chunk's documents (about 24 bytes each): a
// chunk is made small enough that each of its documents may hold twice its
// most matches.
constexpr std::size_t HELD_MATCHES = std::size_t{1} << 21;
constexpr std::size_t DEFAULT_SLICE = std::size_t{1} << 20;  // candidates dealt with at once

}  // namespace

UnknownIds::UnknownIds(std::vector<std::string> ids)
    : IndexError(Kind::not_found, "",
                 [&] {
                     std::string m =
                         std::to_string(ids.size()) + (ids.size() == 1 ? " id" : " ids") + " not in the index:";
                     for (std::size_t i = 0; i < ids.size() && i < 5; ++i) m += " " + json::quote(ids[i]);
                     return ids.size() > 5 ? m + " ..." : m;
                 }()),
      ids_(std::move(ids)) {}

CommitNotDurable::CommitNotDurable(const IndexError& cause)
    : IndexError(cause.kind(), cause.where(),
                 std::string(cause.what()) +
                     "; the change is made (the index's manifest was replaced), but a power cut may still undo it",
                 cause.error_number()) {}

void Index::State::begin(Batch kind) {
    if (batch == kind) return;
    if (batch != Batch::none) {
        throw IndexError(Error::Kind::usage, "",
                         kind == Batch::adding ? "a query batch is pending: discard it first"
                                               : "an add batch is pending: commit or discard it first");
    }
    if (kind == Batch::adding && access != Access::write) {
        throw IndexError(Error::Kind::usage, dir, dir + ": opened for reading only");
    }
    batch = kind;
    view = committed;
    files.emplace(dir, temporary, manifest, kind == Batch::querying ? nullptr : &lock, map_files);
    batch_start = next_sequence = manifest.next_sequence;
    batch_time = static_cast<std::uint32_t>(std::max<std::time_t>(std::time(nullptr), 1));
    tail.bands.resize(banding().bands);
}

void Index::State::discard() {
    if (files) files->discard();
    end_batch();
}

void Index::State::end_batch() {
    files.reset();
    view.clear();
    tail.clear();
    batch = Batch::none;
}

void Index::State::flush_tail() {
    std::erase_if(tail.docs, [](const TailDoc& d) { return d.gone; });
    if (tail.docs.empty()) {
        tail.clear();
        return;
    }
    Live l = files->write_segment(tail.docs);
    tail.clear();
    view.push_back(std::move(l));
}

void Index::State::match(std::span<const IndexDocument> all, bool adding, const IndexReport& report) {
    tail.docs.reserve(std::min(tail.docs.size() + all.size(), tail_docs + chunk_docs));
    const unsigned bands = banding().bands;
    for (std::size_t from = 0; from < all.size(); from += chunk_docs) {
        std::span<const IndexDocument> docs = all.subspan(from, std::min(chunk_docs, all.size() - from));
        for (const IndexDocument& d : docs) {
            if (d.lanes == nullptr) throw IndexError(Error::Kind::usage, "", "a document without a signature");
        }
        std::vector<std::uint64_t> keys(docs.size() * bands), lanes_keys(docs.size());
        for (std::size_t i = 0; i < docs.size(); ++i) {
            band_keys(*docs[i].lanes, banding(), &keys[i * bands]);
            lanes_keys[i] = lanes_key(*docs[i].lanes);
        }
        std::vector<Probe> probes(docs.size());
        probe_on_threads(threads, view, docs, keys, lanes_keys, adding, batch_start, match_settings, probes);
        chunk_dropped.clear();
        const auto dropped = [&](std::uint32_t v, std::uint32_t d) {
            return chunk_dropped.count(std::uint64_t{v} << 32 | d) != 0;
        };
        for (std::size_t i = 0; i < docs.size(); ++i) {
            IndexOutcome o;
            if (!adding || admit(docs[i], probes[i], o)) {
                // Looked up again without what the chunk's earlier
                // documents removed since (a rare case: a document near
                // one that a document before it replaced).
                if (!chunk_dropped.empty() && probes[i].involves(dropped)) {
                    Probe again;
                    probe(view, docs.subspan(i, 1), std::span(keys).subspan(i * bands, bands),
                          std::span(lanes_keys).subspan(i, 1), false, batch_start, match_settings, {&again, 1});
                    probes[i].first_copy = again.first_copy;
                    probes[i].matches = std::move(again.matches);
                }
                const bool replaced = o.replaced;
                o = tail.place(docs[i], &keys[i * bands], lanes_keys[i], probes[i], adding, next_sequence, batch_time,
                               batch_start, view, match_settings);
                o.replaced = replaced;
            }
            probes[i] = Probe();
            report(from + i, std::move(o));
        }
        if (tail.docs.size() >= tail_docs) {
            flush_tail();
            files->compact(view);
        }
    }
}

void Index::State::commit() {
    if (batch == Batch::none) return;
    if (batch != Batch::adding) throw IndexError(Error::Kind::usage, "", "a query batch is never committed");
    flush_tail();
    write_drops();
    files->compact(view);
    if (!files->changed()) {  // nothing added: the manifest stays as it is
        settle(manifest, true);
        return;
    }
    Manifest m = manifest;
    ++m.generation;
    m.next_file = files->next_file();
    m.next_sequence = next_sequence;
    m.segments.clear();
    for (const Live& l : view) m.segments.push_back(l.entry);
    lock.check();  // another writer's files would be named, and its manifest replaced
    bool renamed = false;
    try {
        commit_manifest(dir, m, renamed);
    } catch (const IndexError& e) {
        if (!renamed) throw;
        // The switch is made, but only the directory's sync would make it
        // last: the old files stay, and the caller learns that the change
        // may or may not outlive a power cut.
        settle(std::move(m), false);
        throw CommitNotDurable(e);
    }
    settle(std::move(m), true);
}

void Index::State::settle(Manifest m, bool durable) {
    manifest = std::move(m);
    committed = std::move(view);
    if (durable) {
        files->settle();
    } else {
        files->keep_all();
    }
    end_batch();
}

namespace {

// Whether `dir` can become an index: nothing in it but what a create killed
// before its manifest's rename leaves (LOCK and MANIFEST.tmp). Throws
// IndexError (usage) when it cannot.
void check_new_directory(const std::string& dir) {
    if (read_manifest_text(dir + "/" + MANIFEST_NAME)) {
        throw IndexError(Error::Kind::usage, dir,
                         dir + ": already an index; add to it, or make the new one in another directory");
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) throw read_failure(dir, "cannot list", errno);
    const std::string tmp = std::string(MANIFEST_NAME) + ".tmp";
    bool ours = true;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != LOCK_NAME && name != tmp) ours = false;
    }
    ::closedir(d);
    if (!ours) throw IndexError(Error::Kind::usage, dir, dir + ": not empty (an index needs a directory of its own)");
}

}  // namespace

void Index::create(const std::string& dir, IndexSettings settings) {
    if (!(settings.threshold > 0.0 && settings.threshold <= 1.0)) {
        throw IndexError(Error::Kind::usage, "", "the threshold is above 0 and at most 1");
    }
    if ((settings.banding.bands == 0) != (settings.banding.rows == 0) ||
        std::size_t{settings.banding.bands} * settings.banding.rows > LANES) {
        throw IndexError(Error::Kind::usage, "", "bands and rows go together, and their product is at most 128");
    }
    if (settings.banding.bands == 0) settings.banding = choose_banding(settings.threshold);
    if (settings.segment != 0) settings.segment = vorn::text::SEGMENT_VERSION;
    // Built in the directory, the manifest renamed into place last: a create
    // killed before leaves what the next one takes over. It holds the lock
    // meanwhile, so that two creates never both take one directory over;
    // the directory is checked before (not to leave a lock file in one that
    // cannot be an index) and again once locked.
    if (::mkdir(dir.c_str(), 0777) != 0) {
        const int err = errno;
        if (err != EEXIST) throw write_failure(dir, "cannot make the directory", err);
        check_new_directory(dir);
    }
    const WriterLock lock = WriterLock::take(dir, false);
    check_new_directory(dir);
    Manifest m;
    m.settings = settings;
    bool renamed = false;
    lock.check();
    commit_manifest(dir, m, renamed);
    const std::size_t slash = dir.find_last_of('/');
    sync_index_directory(slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash));
}

Index Index::open(const std::string& dir, Access access, const IndexOptions& options) {
    auto s = std::make_unique<State>();
    s->dir = dir;
    s->access = access;
    s->temporary = !options.temporary.empty() ? options.temporary : default_temporary_directory();
    s->memory = options.memory != 0 ? options.memory : DEFAULT_MEMORY;
    s->tail_docs = std::max<std::size_t>(1, s->memory / TAIL_DOC_BYTES);
    s->threads = options.threads != 0 ? options.threads : default_thread_count();
    s->map_files = options.map_files;
    MatchSettings& settings = s->match_settings;
    settings.max_matches = options.max_matches != 0 ? options.max_matches : DEFAULT_MAX_MATCHES;
    settings.slice_size = options.candidates != 0 ? options.candidates : DEFAULT_SLICE;
    s->chunk_docs =
        std::max<std::size_t>(1, std::min({CHUNK_DOCS, s->tail_docs, HELD_MATCHES / (2 * settings.max_matches)}));
    const std::string manifest_path = dir + "/" + MANIFEST_NAME;
    if (struct stat st{}; ::stat(dir.c_str(), &st) != 0) {
        const int err = errno;
        if (err != ENOENT) throw read_failure(dir, "cannot open", err);
        throw IndexError(Error::Kind::read, dir, io_error(dir, "cannot open", err) + "; no index there", err);
    }
    auto not_an_index = [&] {
        return IndexError(Error::Kind::usage, dir,
                          dir + ": not an index (no " + std::string(MANIFEST_NAME) +
                              "); name the directory of an index, or make one there");
    };
    if (access == Access::write) {
        if (!read_manifest_text(manifest_path)) throw not_an_index();  // no lock file left in another directory
        s->lock = WriterLock::take(dir, options.wait, options.wait_seconds);
    }
    // A writer may replace the manifest and delete the files it named while
    // a reader opens them: the reader then starts again from the new one.
    for (int attempt = 1;; ++attempt) {
        std::optional<std::string> text = read_manifest_text(manifest_path);
        if (!text) throw not_an_index();
        Manifest m = parse_manifest(*text, manifest_path);
        try {
            s->committed = open_segments(dir, m, s->map_files);
            s->manifest = std::move(m);
            break;
        } catch (const IndexError&) {
            if (access == Access::write || attempt == OPEN_ATTEMPTS || read_manifest_text(manifest_path) == text) throw;
        }
    }
    // The manifest read may be a rename whose directory was not synced yet
    // (its writer killed before): synced now, before anything is built on
    // it. A writer then deletes the files a killed one left, which the
    // manifest before that rename may name; a reader's answers say what is
    // stored, which a power cut must not take back. (A reader's sync is a
    // courtesy: a read-only file system may refuse it.)
    if (access == Access::write) {
        sync_index_directory(dir);
        remove_leftovers(dir, s->manifest, s->lock);
    } else {
        detail::sync_directory(dir);
    }
    settings.banding = s->manifest.settings.banding;
    settings.needed = lanes_needed(s->manifest.settings.threshold);
    return Index(std::move(s));
}

Index::Index(std::unique_ptr<State> state) : s_(std::move(state)) {}
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;
Index::~Index() = default;

const IndexSettings& Index::settings() const { return s_->manifest.settings; }

IndexStats Index::stats() const {
    IndexStats st;
    const Manifest& m = s_->manifest;
    st.settings = m.settings;
    st.generation = m.generation;
    st.segments = m.segments.size();
    st.bytes = render_manifest(m).size();
    for (const SegmentEntry& e : m.segments) {
        st.documents += e.documents - e.removed;
        st.removed += e.removed;
        st.bytes += e.seal.bytes + e.deletes_seal.bytes;
    }
    return st;
}

// A failure part way leaves nothing of the batch behind.
template <class F>
auto guarded(Index::State& s, F&& f) {
    try {
        return f();
    } catch (...) {
        s.discard();
        throw;
    }
}

void Index::add(std::span<const IndexDocument> docs, const IndexReport& report) {
    s_->begin(State::Batch::adding);
    guarded(*s_, [&] { s_->match(docs, true, report); });
}

void Index::query(std::span<const IndexDocument> docs, const IndexReport& report) {
    s_->begin(State::Batch::querying);
    guarded(*s_, [&] { s_->match(docs, false, report); });
}

std::vector<IndexOutcome> Index::add(std::span<const IndexDocument> docs) {
    std::vector<IndexOutcome> out(docs.size());
    add(docs, [&](std::size_t i, IndexOutcome&& o) { out[i] = std::move(o); });
    return out;
}

std::vector<IndexOutcome> Index::query(std::span<const IndexDocument> docs) {
    std::vector<IndexOutcome> out(docs.size());
    query(docs, [&](std::size_t i, IndexOutcome&& o) { out[i] = std::move(o); });
    return out;
}

void Index::commit() {
    guarded(*s_, [&] { s_->commit(); });
}

void Index::discard() { s_->discard(); }

std::vector<std::string> Index::remove(std::span<const std::string> ids, bool missing_ok) {
    return guarded(*s_, [&] { return s_->remove(ids, missing_ok); });
}

}  // namespace vorn::dedup
