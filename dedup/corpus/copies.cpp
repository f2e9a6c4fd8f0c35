// Copies of the sources that are costly or impossible to read twice: in
// memory while the budget allows, in temporary files past it.
#include "dedup/corpus/copies.h"

#include <algorithm>
#include <cstring>

namespace vorn::dedup {

namespace {

// Memory is taken for a copy this much at a time.
constexpr std::size_t PIECE = std::size_t{4} << 20;

}  // namespace

void SourceCopies::copy(std::uint32_t source, Input& in) {
    const bool compressed = in.compressed(), again = in.readable_again();
    if (again && !compressed) return;
    Copy& c = copies_.insert_or_assign(source, Copy{}).first->second;
    c.in_memory = again && budget_ != nullptr;
    in.copy_to([this, &c](const char* p, std::size_t n) { append(c, p, n); });
}

void SourceCopies::append(Copy& c, const char* p, std::size_t n) {
    while (n > 0 && c.in_memory) {
        if (c.pieces.empty() || c.pieces.back().size == c.pieces.back().capacity) {
            // Half the budget stays the search's: past that, the rest of the
            // copy goes to disk.
            if (budget_ == nullptr || budget_->room() < budget_->limit() / 2 + PIECE || !budget_->take(PIECE)) {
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
    if (!c.file) c.file.emplace(space_);
    c.file->append(p, n);
}

void SourceCopies::uncount(Copy& c, std::uint64_t n) {
    const std::uint64_t k = std::min(n, c.counted);
    c.counted -= k;
    if (budget_ != nullptr) budget_->give(static_cast<std::size_t>(k));
}

void SourceCopies::hold_in(MemoryBudget* budget) {
    if (budget == budget_) return;
    for (auto& [source, c] : copies_) uncount(c, c.counted);
    budget_ = budget;
}

std::optional<Input> SourceCopies::copy_of(std::uint32_t source) {
    auto it = copies_.find(source);
    if (it == copies_.end()) return std::nullopt;
    Copy* c = &it->second;
    std::size_t piece = 0, pos = 0;
    std::uint64_t at = 0;  // in the file
    return Input::of([this, c, piece, pos, at](char* buf, std::size_t n) mutable -> std::size_t {
        for (; piece < c->pieces.size(); ++piece, pos = 0) {
            Bytes& b = c->pieces[piece];
            if (pos < b.size) {
                const std::size_t k = std::min(n, b.size - pos);
                std::memcpy(buf, b.data.get() + pos, k);
                pos += k;
                return k;
            }
            uncount(*c, b.capacity);  // read: its memory goes back
            b = Bytes{};
        }
        if (!c->file || at == c->file->size()) return 0;
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, c->file->size() - at));
        c->file->read(at, buf, k);
        at += k;
        return k;
    });
}

}  // namespace vorn::dedup
