// Damage to a binary stored-fingerprint file: records made from the input's
// bytes are written as a binary file, which is then kept whole, cut, changed
// in one byte or joined to itself (perhaps without its first end mark), and
// read through the fingerprinting pool. Every record outside the damaged
// stretch is read, in order, and the damage is named; nothing else is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_engine.h"

namespace {

namespace dedup = vorn::dedup;

void check_binary_damage(std::string_view s) {
    vorn::fuzz::Bytes in(s);
    const std::vector<dedup::Record> records = vorn::fuzz::records_from(in);
    std::vector<std::size_t> ends;
    const std::string file = vorn::fuzz::binary_file(records, &ends);

    const unsigned mode = in.next() % 4;
    std::size_t at = (std::size_t{in.next()} << 8 | in.next()) % file.size();
    std::vector<dedup::Record> expected = records;
    std::string damaged = file;
    bool named = true;
    switch (mode) {
        case 0:  // whole
            named = false;
            break;
        case 1:                   // cut at `at`: the records whole before it are read
            if (at == 0) return;  // an empty file is an empty JSON one
            damaged.resize(at);
            expected.resize(static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin()));
            break;
        case 2: {  // one byte changed past the header: its record is lost
            const unsigned char flip = in.next() | 1;
            at = dedup::BINARY_HEADER + at % (file.size() - dedup::BINARY_HEADER);
            damaged[at] = static_cast<char>(damaged[at] ^ flip);
            const auto hit = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
            if (hit < expected.size()) expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(hit));
            break;
        }
        case 3:  // joined to itself, the first without its end mark when asked
            named = (in.next() & 1) != 0;
            damaged = (named ? file.substr(0, ends.back()) : file) + file;
            expected.insert(expected.end(), records.begin(), records.end());
            break;
    }
    std::string path;
    const vorn::fuzz::Outcome out = vorn::fuzz::read_corpus(damaged, dedup::Source::Kind::fingerprints, path);
    REQUIRE(!out.input_error.has_value());
    std::vector<dedup::Record> got;
    std::size_t problems = 0;
    for (const dedup::Result& r : out.results) {
        if (r.record) {
            got.push_back(*r.record);
        } else {
            REQUIRE(r.error.rfind(path + ": ", 0) == 0);
            ++problems;
        }
    }
    REQUIRE(got.size() == expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) REQUIRE(vorn::fuzz::same_record(got[k], expected[k]));
    REQUIRE((problems != 0) == named);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_binary_damage(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
