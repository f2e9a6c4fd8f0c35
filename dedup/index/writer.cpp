// A batch's segments and deletes files written, and its files retired.
#include "dedup/index/writer.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace vorn::dedup {

BatchWriter::BatchWriter(std::string dir, std::string temporary, const Manifest& manifest, const WriterLock* lock,
                         bool mapped)
    : dir_(std::move(dir)),
      temporary_(std::move(temporary)),
      manifest_(manifest),
      lock_(lock),
      banding_(manifest.settings.banding),
      querying_(lock == nullptr),
      mapped_(mapped),
      next_file_(manifest.next_file) {}

IndexFile BatchWriter::create(const std::string& name) {
    lock_->check();
    IndexFile f = IndexFile::create(path(name));
    written_.push_back({f.path(), f.id()});
    return f;
}

SegmentWriter BatchWriter::new_segment(std::uint64_t number, std::uint64_t documents, std::string& where) {
    if (querying_) {
        where.clear();
        return SegmentWriter(IndexFile::create_unnamed(temporary_), number, banding_, documents);
    }
    where = dir_;
    return SegmentWriter(create(segment_file_name(number)), number, banding_, documents);
}

// The segment `w` finished, open for the batch.
Live BatchWriter::adopt(SegmentWriter& w, const std::string& where, std::uint64_t number, std::uint64_t documents) {
    Live l;
    l.entry.file = number;
    l.entry.documents = documents;
    l.entry.seal = w.finish();
    l.dir = where;
    l.segment = querying_
                    ? std::make_shared<const Segment>(std::move(w.file()), number, banding_, l.entry.seal, mapped_)
                    : share_segment(std::move(w.file()), number, banding_, l.entry.seal, mapped_);
    return l;
}

Live BatchWriter::write_segment(const std::vector<TailDoc>& docs) {
    std::string where;
    const std::uint64_t number = next_file_++;
    SegmentWriter w = new_segment(number, docs.size(), where);
    for (const TailDoc& d : docs) w.add(d.id, d.lanes, d.sequence, d.flags, d.added);
    const unsigned bands = banding_.bands;
    std::vector<std::uint64_t> keys(docs.size() * bands);
    for (std::size_t i = 0; i < docs.size(); ++i) {
        if ((docs[i].flags & IN_BANDS) != 0) band_keys(docs[i].lanes, banding_, &keys[i * bands]);
    }
    // The tables in order: ids, lanes (documents with words), then each
    // band (the documents in the bands).
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;
    for (std::size_t t = 0; t < FIRST_BAND_TABLE + bands; ++t) {
        entries.clear();
        for (std::uint32_t i = 0; i < docs.size(); ++i) {
            const TailDoc& d = docs[i];
            if (t == ID_TABLE) {
                entries.emplace_back(id_key(d.id), i);
            } else if (t == LANES_TABLE) {
                if ((d.flags & SEARCHABLE) != 0) entries.emplace_back(lanes_key(d.lanes), i);
            } else if ((d.flags & IN_BANDS) != 0) {
                entries.emplace_back(keys[std::size_t{i} * bands + t - FIRST_BAND_TABLE], i);
            }
        }
        std::sort(entries.begin(), entries.end());
        w.table([&](TableWriter& out) {
            for (const auto& e : entries) out.add(e.first, e.second);
        });
    }
    return adopt(w, where, number, docs.size());
}

void BatchWriter::write_deletes(Live& l, const std::vector<std::uint32_t>& removed) {
    if (l.entry.deletes_file != 0) retire(l.dir + "/" + deletes_file_name(l.entry.deletes_file), l.entry.deletes_file);
    const std::uint64_t number = next_file_++;
    IndexFile file = create(deletes_file_name(number));
    l.entry.deletes_file = number;
    l.entry.removed = removed.size();
    l.entry.deletes_seal = vorn::dedup::write_deletes(file, l.entry.file, removed);
    l.deletes = share_deletes(std::move(file), l.entry.file, l.entry.documents, l.entry.deletes_seal, mapped_);
}

bool BatchWriter::on_manifest(std::uint64_t file) const {
    for (const SegmentEntry& e : manifest_.segments) {
        if (e.file == file || e.deletes_file == file) return true;
    }
    return false;
}

void BatchWriter::retire(const std::string& path, std::uint64_t file) {
    if (on_manifest(file)) {
        obsolete_.push_back(path);
        return;
    }
    // One of the batch's own.
    const auto w = std::find_if(written_.begin(), written_.end(), [&](const Written& f) { return f.path == path; });
    if (w == written_.end()) return;
    remove_if_same(w->path, w->id);
    written_.erase(w);
}

void BatchWriter::retire(const Live& l) {
    if (l.dir.empty()) return;  // without a name: gone once closed
    retire(l.dir + "/" + segment_file_name(l.entry.file), l.entry.file);
    if (l.entry.deletes_file != 0) retire(l.dir + "/" + deletes_file_name(l.entry.deletes_file), l.entry.deletes_file);
}

void BatchWriter::discard() {
    for (const Written& f : written_) remove_if_same(f.path, f.id);
    written_.clear();
}

void BatchWriter::settle() {
    // A writer that no longer holds the lock leaves them to the next one.
    for (const std::string& f : obsolete_) {
        if (lock_ == nullptr || !lock_->held()) break;
        ::unlink(f.c_str());
    }
    keep_all();
}

void BatchWriter::keep_all() {
    written_.clear();
    obsolete_.clear();
}

}  // namespace vorn::dedup
