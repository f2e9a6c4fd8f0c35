// The manifest's segments opened, and the manifest checked against their
// headers: a manifest whose checksum was made again after an edit is
// believed no further than the files it names.
#include "dedup/index/view.h"

namespace vorn::dedup {

std::vector<Live> open_segments(const std::string& dir, const Manifest& m) {
    const auto join = [&](const std::string& name) { return dir + "/" + name; };
    const std::string manifest = join(MANIFEST_NAME);
    std::vector<Live> out;
    for (const SegmentEntry& e : m.segments) {
        Live l;
        l.entry = e;
        l.dir = dir;
        const std::string name = segment_file_name(e.file);
        l.segment = std::make_shared<const Segment>(join(name), e.file, m.settings.banding, e.seal);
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
            l.deletes = std::make_shared<const Deletes>(path, e.file, e.documents, e.deletes_seal);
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
