// The manifest's segments opened (each file once in the process), and the
// manifest checked against their headers: a manifest whose checksum was
// made again after an edit is believed no further than the files it names.
#include "dedup/index/view.h"

#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace vorn::dedup {

namespace {

// What makes two opens the same file: its inode (which cannot be another
// file's while a descriptor holds it), what the manifest seals it with,
// what it is checked against, and whether it is read through a mapping.
using FileKey = std::tuple<dev_t, ino_t, std::uint64_t, std::uint32_t, std::uint64_t, std::uint64_t, bool>;

// The files of one kind open in this process, by key; an entry whose file
// nobody holds any more goes at the next insertion.
template <class T>
class OpenFiles {
public:
    // The open file for `key`, or the one `make` opens, shared from now on.
    template <class Make>
    std::shared_ptr<const T> get(const FileKey& key, Make&& make) {
        {
            std::lock_guard l(mutex_);
            const auto it = files_.find(key);
            if (it != files_.end()) {
                if (std::shared_ptr<const T> held = it->second.lock()) return held;
            }
        }
        std::shared_ptr<const T> made = make();  // reads and checks its header: not under the lock
        std::lock_guard l(mutex_);
        std::erase_if(files_, [](const auto& e) { return e.second.expired(); });
        std::weak_ptr<const T>& slot = files_[key];
        if (std::shared_ptr<const T> held = slot.lock()) return held;  // another thread's, meanwhile
        slot = made;
        return made;
    }

private:
    std::mutex mutex_;
    std::map<FileKey, std::weak_ptr<const T>> files_;
};

OpenFiles<Segment>& open_segment_files() {
    static OpenFiles<Segment> files;
    return files;
}

OpenFiles<Deletes>& open_deletes_files() {
    static OpenFiles<Deletes> files;
    return files;
}

// The key of `file`, opened to be checked with `seal`; `a` and `b` what
// else it is checked against.
FileKey key_of(const IndexFile& file, FileSeal seal, std::uint64_t a, std::uint64_t b, bool mapped) {
    const FileId id = file.id();
    return {id.device, id.inode, seal.bytes, seal.header_crc, a, b, mapped};
}

std::uint64_t banding_key(Banding banding) { return std::uint64_t{banding.bands} << 32 | banding.rows; }

}  // namespace

std::shared_ptr<const Segment> share_segment(IndexFile file, std::uint64_t number, Banding banding, FileSeal seal,
                                             bool mapped) {
    const FileKey key = key_of(file, seal, number, banding_key(banding), mapped);
    return open_segment_files().get(
        key, [&] { return std::make_shared<const Segment>(std::move(file), number, banding, seal, mapped); });
}

std::shared_ptr<const Segment> open_segment(const std::string& path, std::uint64_t number, Banding banding,
                                            FileSeal seal, bool mapped) {
    IndexFile file = IndexFile::open_read(path);
    // A file cut or grown since another Index opened it is checked anew
    // (and refused).
    if (file.size() != seal.bytes) return std::make_shared<const Segment>(std::move(file), number, banding, seal);
    return share_segment(std::move(file), number, banding, seal, mapped);
}

std::shared_ptr<const Deletes> share_deletes(IndexFile file, std::uint64_t segment, std::uint64_t segment_documents,
                                             FileSeal seal, bool mapped) {
    const FileKey key = key_of(file, seal, segment, segment_documents, mapped);
    return open_deletes_files().get(key, [&] {
        return std::make_shared<const Deletes>(std::move(file), segment, segment_documents, seal, mapped);
    });
}

std::shared_ptr<const Deletes> open_deletes(const std::string& path, std::uint64_t segment,
                                            std::uint64_t segment_documents, FileSeal seal, bool mapped) {
    IndexFile file = IndexFile::open_read(path);
    if (file.size() != seal.bytes)
        return std::make_shared<const Deletes>(std::move(file), segment, segment_documents, seal);
    return share_deletes(std::move(file), segment, segment_documents, seal, mapped);
}

std::vector<Live> open_segments(const std::string& dir, const Manifest& m, bool mapped) {
    const auto join = [&](const std::string& name) { return dir + "/" + name; };
    const std::string manifest = join(MANIFEST_NAME);
    std::vector<Live> out;
    for (const SegmentEntry& e : m.segments) {
        Live l;
        l.entry = e;
        l.dir = dir;
        const std::string name = segment_file_name(e.file);
        l.segment = open_segment(join(name), e.file, m.settings.banding, e.seal, mapped);
        if (l.segment->documents() != e.documents) {
            throw damaged(manifest, name + " holds " + std::to_string(l.segment->documents()) +
                                        " documents where the manifest records " + std::to_string(e.documents));
        }
        // Below a stored document's number, the next one would make stored
        // documents pass for a batch's own, and give new ones their numbers.
        if (l.segment->sequences_end() > m.next_sequence) {
            throw damaged(manifest, "next-sequence " + std::to_string(m.next_sequence) + " is below the numbers " +
                                        name + " holds (up to " + std::to_string(l.segment->sequences_end() - 1) + ")");
        }
        if (e.deletes_file != 0) {
            const std::string path = join(deletes_file_name(e.deletes_file));
            l.deletes = open_deletes(path, e.file, e.documents, e.deletes_seal, mapped);
            if (l.deletes->count() != e.removed) {
                throw damaged(path, "holds " + std::to_string(l.deletes->count()) +
                                        " documents where the manifest records " + std::to_string(e.removed));
            }
        }
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace vorn::dedup
