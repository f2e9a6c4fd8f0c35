// Copies of the sources that are costly or impossible to read twice: in
// memory while the budget allows, in temporary files past it.
#include "vorn/dedup/corpus/copies.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "dedup/corpus/blocks.h"
#include "dedup/io/spill.h"

namespace vorn::dedup {

namespace {

// Memory is taken for a copy this much at a time.
constexpr std::size_t PIECE = std::size_t{4} << 20;

struct Copy {
    bool in_memory = false;     // copied into memory, until the budget has no room
    std::vector<Bytes> pieces;  // the copy's start, in memory
    std::optional<TempFile> file;
    std::uint64_t counted = 0;  // bytes of `pieces` counted in the budget
};

}  // namespace

struct SourceCopies::Files {
    explicit Files(std::string dir) : space(std::move(dir)) {}

    void append(Copy& c, const char* p, std::size_t n) {
        while (n > 0 && c.in_memory) {
            if (c.pieces.empty() || c.pieces.back().size == c.pieces.back().capacity) {
                // Half the budget stays the search's: past that, the rest of
                // the copy goes to disk.
                if (budget == nullptr || budget->room() < budget->limit() / 2 + PIECE || !budget->take(PIECE)) {
                    c.in_memory = false;
                    break;
                }
                c.counted += PIECE;
                c.pieces.emplace_back().reserve(PIECE);
            }
            Bytes& piece = c.pieces.back();
            const std::size_t k = std::min(n, piece.capacity - piece.size);
            std::memcpy(piece.data.get() + piece.size, p, k);
            piece.size += k;
            p += k;
            n -= k;
        }
        if (n == 0) return;
        if (!c.file) c.file.emplace(space);
        c.file->append(p, n);
    }

    void uncount(Copy& c, std::uint64_t n) {
        const std::uint64_t k = std::min(n, c.counted);
        c.counted -= k;
        if (budget != nullptr) budget->give(static_cast<std::size_t>(k));
    }

    TempSpace space;
    std::map<std::uint32_t, Copy> copies;  // by source
    MemoryBudget* budget = nullptr;
};

SourceCopies::SourceCopies(std::string dir) : files_(std::make_unique<Files>(std::move(dir))) {}
SourceCopies::~SourceCopies() { hold_in(nullptr); }

void SourceCopies::copy(std::uint32_t source, Input& in) {
    const bool compressed = in.compressed(), again = in.readable_again();
    if (again && !compressed) return;
    Copy& c = files_->copies.insert_or_assign(source, Copy{}).first->second;
    c.in_memory = again && files_->budget != nullptr;
    in.copy_to([files = files_.get(), &c](const char* p, std::size_t n) { files->append(c, p, n); });
}

void SourceCopies::hold_in(MemoryBudget* budget) {
    if (budget == files_->budget) return;
    for (auto& [source, c] : files_->copies) files_->uncount(c, c.counted);
    files_->budget = budget;
}

std::optional<Input> SourceCopies::copy_of(std::uint32_t source, const std::string& name) {
    auto it = files_->copies.find(source);
    if (it == files_->copies.end()) return std::nullopt;
    Files* files = files_.get();
    Copy* c = &it->second;
    std::size_t piece = 0, pos = 0;
    std::uint64_t at = 0;  // in the file
    return Input::of(
        [files, c, piece, pos, at](char* buf, std::size_t n) mutable -> std::size_t {
            for (; piece < c->pieces.size(); ++piece, pos = 0) {
                Bytes& b = c->pieces[piece];
                if (pos < b.size) {
                    const std::size_t k = std::min(n, b.size - pos);
                    std::memcpy(buf, b.data.get() + pos, k);
                    pos += k;
                    return k;
                }
                files->uncount(*c, b.capacity);  // read: its memory goes back
                b = Bytes{};
            }
            if (!c->file || at == c->file->size()) return 0;
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, c->file->size() - at));
            c->file->read(at, buf, k);
            at += k;
            return k;
        },
        name);
}

std::uint64_t SourceCopies::bytes() const { return files_->space.written(); }
const std::string& SourceCopies::dir() const { return files_->space.dir(); }

}  // namespace vorn::dedup
