// The sorted tables: blocks written level by level, read back checked.
#include "dedup/index/table.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "dedup/io/crc32c.h"

namespace vorn::dedup {

namespace {

// Leaves read at once by a scan, or by a lookup whose keys touch most leaves.
constexpr std::uint64_t READ_AHEAD = (std::uint64_t{128} << 10) / BLOCK_SIZE;

std::uint32_t block_crc(std::uint64_t offset, const unsigned char* block) {
    unsigned char where[8];
    store_le64(where, offset);
    return crc32c(block + 4, BLOCK_SIZE - 4, crc32c(where, sizeof where));
}

}  // namespace

std::vector<std::uint64_t> table_levels(std::uint64_t entries) {
    std::vector<std::uint64_t> levels;
    if (entries == 0) return levels;
    std::uint64_t n = (entries + LEAF_ENTRIES - 1) / LEAF_ENTRIES;
    levels.push_back(n);
    while (n > 1) {
        n = (n + INNER_ENTRIES - 1) / INNER_ENTRIES;
        levels.push_back(n);
    }
    return levels;
}

std::uint64_t table_bytes(std::uint64_t entries) {
    std::uint64_t blocks = 0;
    for (std::uint64_t n : table_levels(entries)) blocks += n;
    return blocks * BLOCK_SIZE;
}

TableWriter::TableWriter(IndexFile& file, std::uint64_t offset)
    : out_(file, offset), start_(offset), block_(BLOCK_SIZE, 0) {}

void TableWriter::seal(unsigned level, unsigned count) {
    block_[4] = static_cast<unsigned char>(count & 0xFFu);
    block_[5] = static_cast<unsigned char>(count >> 8);
    block_[6] = static_cast<unsigned char>(level);
    block_[7] = 0;
    store_le32(block_.data(), block_crc(out_.end(), block_.data()));
    out_.append(block_.data(), block_.size());
    std::fill(block_.begin(), block_.end(), 0);
}

void TableWriter::add(std::uint64_t key, std::uint32_t value) {
    if (entries_ > 0 && (key < last_key_ || (key == last_key_ && value <= last_value_))) {
        throw std::logic_error("table entries out of order");
    }
    last_key_ = key;
    last_value_ = value;
    if (count_ == 0) fences_.push_back(key);
    unsigned char* e = block_.data() + BLOCK_HEADER + count_ * LEAF_ENTRY;
    store_le64(e, key);
    store_le32(e + 8, value);
    ++entries_;
    if (++count_ == LEAF_ENTRIES) {
        seal(0, count_);
        count_ = 0;
    }
}

TableDesc TableWriter::finish() {
    if (count_ > 0) seal(0, count_);
    count_ = 0;
    // Each level holds the first key of every block below it, until one block does.
    for (unsigned level = 1; fences_.size() > 1; ++level) {
        std::vector<std::uint64_t> above;
        for (std::size_t i = 0; i < fences_.size(); i += INNER_ENTRIES) {
            const std::size_t n = std::min(INNER_ENTRIES, fences_.size() - i);
            above.push_back(fences_[i]);
            for (std::size_t k = 0; k < n; ++k) store_le64(block_.data() + BLOCK_HEADER + 8 * k, fences_[i + k]);
            seal(level, static_cast<unsigned>(n));
        }
        fences_.swap(above);
    }
    out_.flush();
    return {start_, entries_};
}

TableReader::TableReader(const IndexFile& file, TableDesc desc, std::uint64_t values, const char* name)
    : file_(&file), desc_(desc), values_(values), name_(name), levels_(table_levels(desc.entries)) {
    std::uint64_t at = desc.offset;
    for (std::uint64_t n : levels_) {
        level_start_.push_back(at);
        at += n * BLOCK_SIZE;
    }
}

std::uint64_t TableReader::block_offset(unsigned level, std::uint64_t block) const {
    return level_start_[level] + block * BLOCK_SIZE;
}

unsigned TableReader::block_count(unsigned level, std::uint64_t block) const {
    const std::uint64_t below = level == 0 ? desc_.entries : levels_[level - 1];
    const std::uint64_t per = level == 0 ? LEAF_ENTRIES : INNER_ENTRIES;
    return static_cast<unsigned>(std::min<std::uint64_t>(per, below - block * per));
}

void TableReader::damaged(std::uint64_t offset, const std::string& what) const {
    throw vorn::dedup::damaged(file_->path(),
                               name_ + std::string(" block at byte ") + std::to_string(offset) + ": " + what);
}

const unsigned char* TableReader::load(unsigned level, std::uint64_t first, std::uint64_t n,
                                       std::vector<unsigned char>& into, const IndexFile::Touch& touch) const {
    const unsigned char* buf = file_->mapped_at(block_offset(level, first), n * BLOCK_SIZE);
    if (buf == nullptr) {
        into.resize(n * BLOCK_SIZE);
        file_->read_at(into.data(), n * BLOCK_SIZE, block_offset(level, first));
        buf = into.data();
    }
    for (std::uint64_t b = 0; b < n; ++b) {
        const unsigned char* block = buf + b * BLOCK_SIZE;
        const std::uint64_t offset = block_offset(level, first + b);
        if (load_le32(block) != block_crc(offset, block)) damaged(offset, "checksum mismatch");
        const unsigned count = block[4] | static_cast<unsigned>(block[5]) << 8;
        if (block[6] != level || count != block_count(level, first + b)) damaged(offset, "wrong shape");
    }
    touch.check();  // what was checked was there
    return buf;
}

std::uint32_t TableReader::value_at(const unsigned char* leaf, unsigned i) const {
    const std::uint32_t v = load_le32(leaf + BLOCK_HEADER + i * LEAF_ENTRY + 8);
    if (v >= values_) {
        throw vorn::dedup::damaged(file_->path(), name_ + std::string(" names document ") + std::to_string(v) + " of " +
                                                      std::to_string(values_));
    }
    return v;
}

void TableReader::lookup(std::span<const std::uint64_t> keys,
                         const std::function<void(std::size_t, std::uint32_t)>& found) const {
    if (levels_.empty() || keys.empty()) return;
    const std::uint64_t leaves = levels_[0];
    auto leaf_key = [](const unsigned char* leaf, unsigned i) {
        return load_le64(leaf + BLOCK_HEADER + i * LEAF_ENTRY);
    };
    // The leaf each key starts in, found among the fences: the last whose
    // first key is below it (the first entry equal to it may end the leaf
    // before the one starting with it).
    const std::vector<std::uint64_t>& first_keys = fences();
    std::vector<std::uint64_t> start(keys.size(), 0);
    if (!first_keys.empty()) {
        auto from = first_keys.begin();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            from = std::lower_bound(from, first_keys.end(), keys[i]);
            start[i] = from == first_keys.begin() ? 0 : static_cast<std::uint64_t>(from - first_keys.begin()) - 1;
        }
    }
    // Leaves read in runs: a leaf needed with the leaves just after it that
    // the next keys need, in one read of at most READ_AHEAD; keys that touch
    // every leaf read the table in order in large pieces.
    const IndexFile::Touch touch(*file_);
    std::vector<unsigned char> buf;
    const unsigned char* window = nullptr;
    std::uint64_t first = 0, held = 0;
    auto get = [&](std::uint64_t block, std::size_t i) -> const unsigned char* {
        if (block < first || block >= first + held) {
            std::uint64_t end = block + 1;
            for (std::size_t j = i + 1; j < keys.size() && start[j] <= end && end - block < READ_AHEAD; ++j) {
                if (start[j] == end) ++end;
            }
            first = block;
            held = end - block;
            window = load(0, first, held, buf, touch);
        }
        return window + (block - first) * BLOCK_SIZE;
    };
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::uint64_t k = keys[i];
        std::uint64_t block = start[i];
        const unsigned char* leaf = get(block, i);
        unsigned count = block_count(0, block);
        unsigned lo = 0, hi = count;
        while (lo < hi) {
            const unsigned mid = (lo + hi) / 2;
            if (leaf_key(leaf, mid) < k) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        for (unsigned pos = lo;;) {
            if (pos == count) {
                if (++block >= leaves) break;
                leaf = get(block, i);
                count = block_count(0, block);
                pos = 0;
            }
            if (leaf_key(leaf, pos) != k) break;
            const std::uint32_t value = value_at(leaf, pos);
            touch.check();  // a leaf's bytes may have been cut since it was checked
            found(i, value);
            ++pos;
        }
    }
    touch.check();  // nor was an entry missed for zeros in its place
}

const std::vector<std::uint64_t>& TableReader::fences() const {
    std::call_once(fences_->read, [&] {
        if (levels_.size() < 2) return;
        std::vector<std::uint64_t> keys;
        keys.reserve(levels_[0]);
        const IndexFile::Touch touch(*file_);
        std::vector<unsigned char> buf;
        for (std::uint64_t first = 0; first < levels_[1]; first += READ_AHEAD) {
            const std::uint64_t n = std::min(READ_AHEAD, levels_[1] - first);
            const unsigned char* window = load(1, first, n, buf, touch);
            for (std::uint64_t b = 0; b < n; ++b) {
                const unsigned char* inner = window + b * BLOCK_SIZE;
                for (unsigned e = 0, count = block_count(1, first + b); e < count; ++e)
                    keys.push_back(load_le64(inner + BLOCK_HEADER + 8 * e));
            }
        }
        touch.check();
        fences_->keys = std::move(keys);
    });
    return fences_->keys;
}

bool TableReader::Scan::next(std::uint64_t& key, std::uint32_t& value) {
    const TableReader& t = *table_;
    if (t.levels_.empty()) return false;
    const IndexFile::Touch touch(*t.file_);
    for (;;) {
        if (leaf_ >= t.levels_[0]) return false;
        if (leaf_ < first_ || leaf_ >= first_ + leaves_) {
            leaves_ = std::min(READ_AHEAD, t.levels_[0] - leaf_);
            first_ = leaf_;
            window_ = t.load(0, first_, leaves_, buf_, touch);
        }
        const unsigned char* leaf = window_ + (leaf_ - first_) * BLOCK_SIZE;
        if (pos_ < t.block_count(0, leaf_)) {
            key = load_le64(leaf + BLOCK_HEADER + pos_ * LEAF_ENTRY);
            value = t.value_at(leaf, pos_);
            touch.check();
            ++pos_;
            return true;
        }
        ++leaf_;
        pos_ = 0;
    }
}

}  // namespace vorn::dedup
