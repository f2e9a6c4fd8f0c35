// Build-time tool: reads the committed "UCD1" block and writes the index that
// nfc reads instead of searching it, as constexpr C++ arrays.
//
// Usage: ucd1_index BLOCK OUTPUT
//
// Everything here is derived from the block alone (no database files), so an
// ordinary build can run it; unicode/test/index_test.cpp holds the result to
// the binary searches over the same block for every 32-bit value up to past
// U+10FFFF.
//
// Written:
//   STAGE1, STAGE2  two-stage table: code point >> SHIFT selects a block of
//                     1 << SHIFT entries in STAGE2 (identical blocks shared).
//                     An entry is
//                       bits  0-11  decomposition id: 1 + the code point's
//                                   position in the decomposition table, 0 none
//                       bits 12-21  pair group: 1 + the rank of the code point
//                                   among the distinct first code points of the
//                                   composition table, 0 none
//                       bits 22-23  quick-check flag
//                       bits 24-31  canonical combining class
//                     Code points from END on have no record (entry 0).
//   EXPANSION        the full (recursive) canonical decomposition of every
//                     record, back to back, each code point annotated as
//                     cp | flag << 22 | class << 24;
//   EXPANSION_END     per decomposition id d: its expansion is
//                     EXPANSION[EXPANSION_END[d - 1], EXPANSION_END[d]);
//   PAIR_SECOND, PAIR_COMPOSITE
//                     the composition table's second code points and
//                     composites in the block's order;
//   PAIR_END          per pair group g: its records are
//                     [PAIR_END[g - 1], PAIR_END[g]).
//   COMPOSITES        every composition record as a hash table with linear
//                     probing: the slot of (first, second) is searched from
//                     ((first << 21 | second) * COMPOSE_MULTIPLIER) >>
//                     (64 - COMPOSE_BITS) on; a slot holds
//                     (first << 21 | second) << 21 | composite, or 0 (empty).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "ucd1_index: %s\n", what);
    std::exit(1);
}

struct Block {
    std::vector<std::uint8_t> bytes;
    std::uint32_t u32(std::size_t at) const {
        if (at + 4 > bytes.size()) die("record outside the block");
        return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
               std::uint32_t{bytes[at + 3]} << 24;
    }
    std::uint8_t u8(std::size_t at) const {
        if (at >= bytes.size()) die("record outside the block");
        return bytes[at];
    }
};

constexpr unsigned SHIFT = 5;
constexpr std::uint32_t BLOCK_LEN = 1u << SHIFT;
constexpr std::uint32_t MAX_CODE_POINT = 0x10FFFF;

struct Data {
    std::map<std::uint32_t, std::pair<std::uint8_t, std::uint8_t>> classes;  // class, flag
    std::map<std::uint32_t, std::vector<std::uint32_t>> decomps;             // one level
    std::vector<std::uint32_t> pair_first, pair_second, pair_composite;
};

Data read_block(const Block& b) {
    if (b.bytes.size() < 24 || b.u32(0) != 0x31444355) die("not a UCD1 block");
    Data d;
    std::size_t at = 24;
    std::uint32_t prev = 0;
    for (std::uint32_t i = 0, n = b.u32(12); i < n; ++i, at += 6) {
        std::uint32_t cp = b.u32(at);
        if (cp > MAX_CODE_POINT || (i != 0 && cp <= prev)) die("class table not strictly ascending scalar values");
        if (b.u8(at + 5) > 3) die("quick-check flag above 3");
        d.classes[cp] = {b.u8(at + 4), b.u8(at + 5)};
        prev = cp;
    }
    for (std::uint32_t i = 0, n = b.u32(16); i < n; ++i, at += 17) {
        std::uint32_t cp = b.u32(at);
        if (cp > MAX_CODE_POINT || (i != 0 && cp <= prev)) die("decomposition table not strictly ascending");
        std::uint8_t len = b.u8(at + 4);
        if (len < 1 || len > 3) die("decomposition length outside 1..3");
        std::vector<std::uint32_t> slots;
        for (std::uint8_t k = 0; k < len; ++k) slots.push_back(b.u32(at + 5 + 4u * k));
        d.decomps[cp] = slots;
        prev = cp;
    }
    for (std::uint32_t i = 0, n = b.u32(20); i < n; ++i, at += 12) {
        std::uint32_t first = b.u32(at), second = b.u32(at + 4);
        if (i != 0 && (first < d.pair_first.back() || (first == d.pair_first.back() && second <= d.pair_second.back())))
            die("composition table not strictly ascending");
        d.pair_first.push_back(first);
        d.pair_second.push_back(second);
        d.pair_composite.push_back(b.u32(at + 8));
    }
    if (at != b.bytes.size()) die("bytes behind the composition table");
    return d;
}

// Appends the full decomposition of cp as the library's decompose does it
// (Hangul syllables never have a record, so the arithmetic is not needed).
void expand(const Data& d, std::uint32_t cp, std::vector<std::uint32_t>& out, int depth) {
    if (depth > 8) die("decomposition cycle");
    auto it = d.decomps.find(cp);
    if (it == d.decomps.end()) {
        out.push_back(cp);
        return;
    }
    for (std::uint32_t s : it->second) expand(d, s, out, depth + 1);
}

std::uint32_t annotation(const Data& d, std::uint32_t cp) {
    auto it = d.classes.find(cp);
    if (it == d.classes.end()) return 0;
    return std::uint32_t{it->second.second} << 22 | std::uint32_t{it->second.first} << 24;
}

void write_array(std::FILE* f, const char* type, const char* name, const std::vector<std::uint32_t>& v, bool hex) {
    std::fprintf(f, "constexpr %s %s[%zu] = {", type, name, v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i % 12 == 0) std::fprintf(f, "\n   ");
        std::fprintf(f, hex ? " 0x%X," : " %u,", v[i]);
    }
    std::fprintf(f, "\n};\n");
}

void write_array64(std::FILE* f, const char* name, const std::vector<std::uint64_t>& v) {
    std::fprintf(f, "constexpr std::uint64_t %s[%zu] = {", name, v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i % 6 == 0) std::fprintf(f, "\n   ");
        std::fprintf(f, " 0x%llX,", static_cast<unsigned long long>(v[i]));
    }
    std::fprintf(f, "\n};\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BLOCK OUTPUT\n", argv[0]);
        return 64;
    }
    Block b;
    {
        std::FILE* in = std::fopen(argv[1], "rb");
        if (in == nullptr) die("cannot open the block");
        std::uint8_t buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) b.bytes.insert(b.bytes.end(), buf, buf + n);
        std::fclose(in);
    }
    const Data d = read_block(b);

    // Ids of decomposing code points and pair groups, and what they lead to.
    std::map<std::uint32_t, std::uint32_t> decomp_id, pair_group;
    std::vector<std::uint32_t> expansion, expansion_end{0};
    for (const auto& [cp, slots] : d.decomps) {
        std::vector<std::uint32_t> full;
        expand(d, cp, full, 0);
        if (full.size() > 4) die("a full decomposition longer than four code points");
        for (std::uint32_t x : full) expansion.push_back(x | annotation(d, x));
        decomp_id[cp] = static_cast<std::uint32_t>(expansion_end.size());
        expansion_end.push_back(static_cast<std::uint32_t>(expansion.size()));
    }
    std::vector<std::uint32_t> pair_end{0};
    for (std::size_t i = 0; i < d.pair_first.size(); ++i) {
        if (i + 1 == d.pair_first.size() || d.pair_first[i + 1] != d.pair_first[i]) {
            pair_group[d.pair_first[i]] = static_cast<std::uint32_t>(pair_end.size());
            pair_end.push_back(static_cast<std::uint32_t>(i + 1));
        }
    }
    if (decomp_id.size() >= 1u << 12 || pair_group.size() >= 1u << 10) die("ids do not fit their bits");
    if (expansion.size() > 0xFFFF || d.pair_first.size() > 0xFFFF) die("offsets do not fit 16 bits");

    // Entries up to the block after the last code point with anything.
    std::uint32_t last = 0;
    for (const auto& kv : d.classes) last = kv.first > last ? kv.first : last;
    for (const auto& kv : d.decomps) last = kv.first > last ? kv.first : last;
    for (std::uint32_t f : d.pair_first) last = f > last ? f : last;
    const std::uint32_t end = (last / BLOCK_LEN + 1) * BLOCK_LEN;

    std::map<std::vector<std::uint32_t>, std::uint32_t> blocks;
    std::vector<std::uint32_t> stage1, stage2;
    for (std::uint32_t base = 0; base < end; base += BLOCK_LEN) {
        std::vector<std::uint32_t> entries;
        for (std::uint32_t cp = base; cp < base + BLOCK_LEN; ++cp) {
            std::uint32_t e = annotation(d, cp);
            if (auto it = decomp_id.find(cp); it != decomp_id.end()) e |= it->second;
            if (auto it = pair_group.find(cp); it != pair_group.end()) e |= it->second << 12;
            entries.push_back(e);
        }
        auto [it, added] = blocks.emplace(entries, static_cast<std::uint32_t>(blocks.size()));
        if (added) stage2.insert(stage2.end(), entries.begin(), entries.end());
        stage1.push_back(it->second);
    }
    const bool narrow = blocks.size() <= 256;

    // The composition hash table, at most half full.
    constexpr unsigned COMPOSE_BITS = 11;
    constexpr std::uint64_t COMPOSE_MULTIPLIER = 0x9E3779B97F4A7C15ULL;
    const std::size_t slots = std::size_t{1} << COMPOSE_BITS;
    if (2 * d.pair_first.size() > slots) die("too many composition records for the hash table");
    std::vector<std::uint64_t> composites(slots, 0);
    for (std::size_t i = 0; i < d.pair_first.size(); ++i) {
        if (d.pair_first[i] > MAX_CODE_POINT || d.pair_second[i] > MAX_CODE_POINT || d.pair_composite[i] == 0 ||
            d.pair_composite[i] > MAX_CODE_POINT)
            die("composition record outside the scalar values");
        const std::uint64_t key = std::uint64_t{d.pair_first[i]} << 21 | d.pair_second[i];
        std::size_t slot = static_cast<std::size_t>(key * COMPOSE_MULTIPLIER >> (64 - COMPOSE_BITS));
        while (composites[slot] != 0) slot = (slot + 1) & (slots - 1);
        composites[slot] = key << 21 | d.pair_composite[i];
    }

    std::FILE* f = std::fopen(argv[2], "w");
    if (f == nullptr) die("cannot write the output");
    std::fprintf(f,
                 "// Generated at build time by unicode/gen/ucd1_index.cpp from unicode/data/ucd1.bin;\n"
                 "// see there for the layout. Do not edit.\n"
                 "namespace vorn::unicode::index {\n"
                 "constexpr unsigned SHIFT = %u;\n"
                 "constexpr std::uint32_t END = 0x%X;\n"
                 "constexpr std::size_t BLOCKS = %zu;\n"
                 "constexpr unsigned COMPOSE_BITS = %u;\n"
                 "constexpr std::uint64_t COMPOSE_MULTIPLIER = 0x%llXULL;\n",
                 SHIFT, end, blocks.size(), COMPOSE_BITS, static_cast<unsigned long long>(COMPOSE_MULTIPLIER));
    write_array(f, narrow ? "std::uint8_t" : "std::uint16_t", "STAGE1", stage1, false);
    write_array(f, "std::uint32_t", "STAGE2", stage2, true);
    write_array(f, "std::uint32_t", "EXPANSION", expansion, true);
    write_array(f, "std::uint16_t", "EXPANSION_END", expansion_end, false);
    write_array(f, "std::uint32_t", "PAIR_SECOND", d.pair_second, true);
    write_array(f, "std::uint32_t", "PAIR_COMPOSITE", d.pair_composite, true);
    write_array(f, "std::uint16_t", "PAIR_END", pair_end, false);
    write_array64(f, "COMPOSITES", composites);
    std::fprintf(f, "}  // namespace vorn::unicode::index\n");
    if (std::fclose(f) != 0) die("cannot write the output");
    return 0;
}
