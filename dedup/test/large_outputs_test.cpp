// A piece of over 4 GiB through the compressed writers (a record that long
// is possible without --max-bytes): every byte comes back. Memory hungry
// (the piece itself is 4 GiB), so ctest runs it only with the label slow.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "vorn/dedup/io/compression.h"
#include "vorn/dedup/io/input.h"

namespace {

using vorn::dedup::Compression;

TEST(LargeOutputs, PieceOverFourGibibytesComesBackWhole) {
    // Past 2^32 by an uneven tail, with a mark every 4 KiB so that a lost or
    // repeated stretch shows.
    std::string big((std::size_t{1} << 32) + 12345, 'a');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('b' + (i >> 12) % 20);
    for (Compression c : {Compression::gzip, Compression::zstd}) {
        char path[] = "/tmp/vorn-large-outputs.XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        std::FILE* f = ::fdopen(fd, "w");
        {
            vorn::dedup::CompressedWriter w(f, c, 1);
            w.write("x");
            w.write(big);
            w.finish();
        }
        std::fclose(f);
        vorn::dedup::Input in = vorn::dedup::Input::open(path);
        std::string buf(1 << 20, '\0');
        std::size_t at = 0, wrong = 0;
        bool first = true;
        while (std::size_t n = in.read(buf.data(), buf.size())) {
            std::size_t i = 0;
            if (first) {
                EXPECT_EQ(buf[0], 'x');
                first = false;
                i = 1;
            }
            for (; i < n; ++i, ++at) wrong += at < big.size() && buf[i] != big[at];
            if (at > big.size()) break;
        }
        EXPECT_EQ(at, big.size()) << static_cast<int>(c);
        EXPECT_EQ(wrong, 0u) << static_cast<int>(c);
        ::unlink(path);
    }
}

}  // namespace
