// The manifest's segments opened.
#include "dedup/index/view.h"

namespace vorn::dedup {

std::vector<Live> open_segments(const std::string& dir, const Manifest& m) {
    const auto join = [&](const std::string& name) { return dir + "/" + name; };
    std::vector<Live> out;
    for (const SegmentEntry& e : m.segments) {
        Live l;
        l.entry = e;
        l.dir = dir;
        l.segment =
            std::make_shared<const Segment>(join(segment_file_name(e.file)), e.file, m.settings.banding, e.seal);
        if (e.deletes_file != 0) {
            l.deletes = std::make_shared<const Deletes>(join(deletes_file_name(e.deletes_file)), e.file, e.documents,
                                                        e.deletes_seal);
            if (l.deletes->count() != e.removed) {
                throw damaged(join(deletes_file_name(e.deletes_file)), "holds " + std::to_string(l.deletes->count()) +
                                                                           " documents where the manifest records " +
                                                                           std::to_string(e.removed));
            }
        }
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace vorn::dedup
