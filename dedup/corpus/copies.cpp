// Copies of the sources that are costly or impossible to read twice.
#include "vorn/dedup/corpus/copies.h"

#include <map>
#include <utility>

#include "dedup/io/spill.h"

namespace vorn::dedup {

struct SourceCopies::Files {
    explicit Files(std::string dir) : space(std::move(dir)) {}
    TempSpace space;
    std::map<std::uint32_t, TempFile> copies;  // by source
};

SourceCopies::SourceCopies(std::string dir) : files_(std::make_unique<Files>(std::move(dir))) {}
SourceCopies::~SourceCopies() = default;

void SourceCopies::copy(std::uint32_t source, Input& in) {
    if (in.readable_again()) return;
    TempFile& file = files_->copies.insert_or_assign(source, TempFile(files_->space)).first->second;
    in.copy_to([&file](const char* p, std::size_t n) { file.append(p, n); });
}

std::optional<Input> SourceCopies::copy_of(std::uint32_t source, const std::string& name) const {
    auto it = files_->copies.find(source);
    if (it == files_->copies.end()) return std::nullopt;
    return Input::plain(it->second.descriptor(), name);
}

std::uint64_t SourceCopies::bytes() const { return files_->space.written(); }
const std::string& SourceCopies::dir() const { return files_->space.dir(); }

}  // namespace vorn::dedup
