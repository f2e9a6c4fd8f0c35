// Deduplicates the files it is given and keeps all but the last in a new
// persistent index, which it then asks about the last one, through the
// installed engine: one line per pair ("pair A B SIMILARITY"), then one per
// match of the last file ("match ID SIMILARITY").
// Usage: dedup_consumer INDEX_DIR FILE...
#include <vorn/dedup/index/index.h>
#include <vorn/dedup/run/deduplicate.h>
#include <vorn_text.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dedup = vorn::dedup;

static std::string read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::vector<std::string> files(argv + 2, argv + argc);
    std::vector<dedup::Signature> signatures;
    for (const std::string& f : files) signatures.push_back(vorn::text::Fingerprint::of(read(f.c_str())).signature());

    dedup::SignatureOptions options;
    options.search.banding = dedup::choose_banding(options.search.threshold);
    dedup::Observer quiet;
    const dedup::Clustered found = dedup::deduplicate(signatures, options, quiet);
    for (const dedup::Pair& p : found.pairs) {
        std::printf("pair %s %s %s\n", files[p.a].c_str(), files[p.b].c_str(), dedup::similarity_text(p.agree).c_str());
    }

    try {
        dedup::Index::create(argv[1], {});
        dedup::Index index = dedup::Index::open(argv[1], dedup::Index::Access::write);
        std::vector<dedup::IndexDocument> stored;
        for (std::size_t i = 0; i + 1 < files.size(); ++i) stored.push_back({files[i], &signatures[i]});
        index.add(stored);
        index.commit();
        const dedup::IndexDocument asked{files.back(), &signatures.back()};
        const auto outcomes = dedup::Index::open(argv[1], dedup::Index::Access::read).query({&asked, 1});
        for (const dedup::IndexMatch& m : outcomes[0].matches) {
            std::printf("match %s %s\n", m.id.c_str(), dedup::similarity_text(m.agree).c_str());
        }
    } catch (const dedup::Error& e) {
        std::fprintf(stderr, "dedup_consumer: %s\n", e.what());
        return 1;
    }
    return 0;
}
