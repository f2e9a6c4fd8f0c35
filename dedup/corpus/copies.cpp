// Copies of the sources that are costly or impossible to read twice.
#include "dedup/corpus/copies.h"

namespace vorn::dedup {

void SourceCopies::copy(std::uint32_t source, Input& in) {
    if (in.readable_again()) return;
    TempFile& file = files_.insert_or_assign(source, TempFile(space_)).first->second;
    in.copy_to([&file](const char* p, std::size_t n) { file.append(p, n); });
}

std::optional<Input> SourceCopies::copy_of(std::uint32_t source, const std::string& name) const {
    auto it = files_.find(source);
    if (it == files_.end()) return std::nullopt;
    return Input::plain(it->second.descriptor(), name);
}

}  // namespace vorn::dedup
