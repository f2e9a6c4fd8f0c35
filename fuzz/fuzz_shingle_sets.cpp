// Stored shingle sets, the file exact verification reads beside the stored
// fingerprints. Records made from the input's bytes, each with up to five
// hashes for its set, are stored as the fingerprint command stores them with
// their sets, one record perhaps left out of the fingerprints as a damaged
// one would be. The sets' file is then kept whole, cut, changed in one byte,
// overwritten from an offset with the rest of the input, or replaced by it,
// and read as exact verification reads it. A whole file gives each record
// its own set and a cut or changed one is an error that names it; from the
// input's bytes, any set handed out is sorted, distinct, not empty and
// stored there for its record. Never a wrong set without an error.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/dedup/formats/shingle_file.h"
#include "fuzz_engine.h"

namespace {

namespace dedup = vorn::dedup;

void write_file(const std::string& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    REQUIRE(f != nullptr);
    vorn::fuzz::check_not_leaking(fileno(f));
    REQUIRE(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    REQUIRE(std::fclose(f) == 0);
}

// A set's frame body as the writer lays it out: key, count, hashes.
std::string set_body(const dedup::Record& r) {
    std::string body;
    const std::uint64_t key = dedup::shingle_key(r);
    for (int b = 0; b < 8; ++b) body += static_cast<char>(key >> (8 * b));
    for (int b = 0; b < 4; ++b) body += static_cast<char>(r.shingle_set.size() >> (8 * b));
    return body.append(reinterpret_cast<const char*>(r.shingle_set.data()), 8 * r.shingle_set.size());
}

// The sets of `records` as ShingleSetWriter writes them.
std::string written_sets(const std::vector<dedup::Record>& records) {
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* memory = ::open_memstream(&buffer, &length);
    REQUIRE(memory != nullptr);
    dedup::ShingleSetWriter writer(memory);
    for (const dedup::Record& r : records) writer.write(r);
    writer.finish();  // a failed write throws
    REQUIRE(std::fclose(memory) == 0);
    std::string sets(buffer, length);
    std::free(buffer);
    return sets;
}

void check_shingle_sets(std::string_view s) {
    vorn::fuzz::Bytes in(s);
    const unsigned mode = in.next() % 5;
    const std::size_t left_out = in.next();
    std::vector<dedup::Record> records = vorn::fuzz::records_from(in);
    for (dedup::Record& r : records) {
        std::uint64_t h = in.next();
        for (unsigned n = in.next() % 6; n > 0; --n) {
            r.shingle_set.push_back(h);
            h += 1 + (std::uint64_t{in.next()} << 48 | in.next());
        }
        r.shingles = static_cast<std::uint32_t>(r.shingle_set.size());
    }
    std::string sets = written_sets(records);

    std::vector<dedup::Record> stored = records;
    if (left_out < stored.size()) stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(left_out));
    const std::size_t at = (std::size_t{in.next()} << 8 | in.next()) % sets.size();
    switch (mode) {
        case 0: break;
        case 1: sets.resize(at); break;
        case 2: sets[at] = static_cast<char>(sets[at] ^ (in.next() | 1)); break;
        case 3: {
            const std::string rest = in.take(sets.size() + 256);
            sets.replace(at, rest.size(), rest);
            break;
        }
        default: sets = in.take(s.size()); break;
    }

    // A directory of the run's own, as the sets are found beside the fingerprints.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/fuzz_shingle_sets.XXXXXX";
    REQUIRE(::mkdtemp(dir.data()) != nullptr);
    const std::string fingerprints = dir + "/stored";
    const std::string sets_path = dedup::shingle_file_for(fingerprints);
    write_file(fingerprints, vorn::fuzz::binary_file(stored));
    write_file(sets_path, sets);
    std::vector<dedup::Record> got;
    std::optional<std::string> error;
    try {
        dedup::ShingleSetReader reader(fingerprints);
        dedup::Corpus corpus;
        corpus.sources.push_back({dedup::Source::Kind::fingerprints, fingerprints});
        corpus.shingle_sets = true;
        dedup::fingerprint_corpus(corpus, 1, [&](dedup::Result&& r) {
            REQUIRE(r.record.has_value());
            if (r.record->shingles == 0) return;  // verification passes these by
            reader.read_for(*r.record);
            got.push_back(std::move(*r.record));
        });
        reader.finish();
    } catch (const dedup::InputError& e) {
        error = e.what();
    } catch (...) {
        vorn::fuzz::fail(__FILE__, "reading stored sets threw something other than InputError");
    }
    ::unlink(fingerprints.c_str());
    ::unlink(sets_path.c_str());
    ::rmdir(dir.c_str());

    if (error) REQUIRE(error->rfind(sets_path + ": ", 0) == 0);
    std::vector<const dedup::Record*> expected;
    for (const dedup::Record& r : stored) {
        if (r.shingles != 0) expected.push_back(&r);
    }
    REQUIRE(got.size() <= expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        const dedup::Record& r = got[k];
        REQUIRE(vorn::fuzz::same_record(r, *expected[k]));
        if (mode <= 2) {
            REQUIRE(r.shingle_set == expected[k]->shingle_set);
        } else {
            REQUIRE(!r.shingle_set.empty() && std::adjacent_find(r.shingle_set.begin(), r.shingle_set.end(),
                                                                 std::greater_equal<>()) == r.shingle_set.end());
            REQUIRE(sets.find(set_body(r)) != std::string::npos);
        }
    }
    if (mode <= 2) REQUIRE(error.has_value() == (mode != 0) && (error || got.size() == expected.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_shingle_sets(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
