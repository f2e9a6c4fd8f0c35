// The C++ side of the Python batch benchmark: the work of
// vorntext.signatures() done directly in C++. Reads texts separated by NUL
// bytes, fingerprints them all on THREADS threads (blocks of about 64 KiB of
// text taken in turn), stores each text's lanes and counts in one array, and
// prints the best of ROUNDS rounds.
//
//   python_bench_baseline TEXTS_FILE THREADS ROUNDS
//   -> {"texts": N, "bytes": B, "seconds": S}
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorn_text.hpp"

namespace {

using vorn::text::signature_lanes;

// Allocated in the timed part, as the Python call allocates its arrays, and
// in huge pages where the system gives them on request, as it asks for them.
struct Result {
    explicit Result(std::size_t n)
        : lanes(std::make_unique_for_overwrite<std::uint64_t[]>(n * signature_lanes)),
          words(std::make_unique_for_overwrite<std::uint32_t[]>(n)),
          shingles(std::make_unique_for_overwrite<std::uint32_t[]>(n)) {
        huge_pages(lanes.get(), n * signature_lanes * sizeof(std::uint64_t));
    }
    static void huge_pages(void* p, std::size_t size) {
        constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t begin = (at + huge - 1) & ~(huge - 1);
        const std::uintptr_t end = (at + size) & ~(huge - 1);
        if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    std::unique_ptr<std::uint64_t[]> lanes;
    std::unique_ptr<std::uint32_t[]> words;
    std::unique_ptr<std::uint32_t[]> shingles;
};

void run(const std::vector<std::string_view>& texts, std::size_t block, std::size_t threads, Result& out) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (;;) {
            std::size_t begin = next.fetch_add(block);
            if (begin >= texts.size()) return;
            std::size_t end = std::min(begin + block, texts.size());
            for (std::size_t i = begin; i < end; ++i) {
                std::uint8_t* buf = nullptr;
                std::size_t len = 0;
                if (vorn_text_fingerprint(reinterpret_cast<const std::uint8_t*>(texts[i].data()), texts[i].size(), &buf,
                                          &len) != VORN_TEXT_OK) {
                    std::fprintf(stderr, "text %zu is not well-formed UTF-8\n", i);
                    std::exit(1);
                }
                vorn::text::StreamView view(buf, len);
                out.words[i] = view.word_count();
                out.shingles[i] = view.shingle_count();
                std::memcpy(&out.lanes[i * signature_lanes], buf + len - 8 * signature_lanes, 8 * signature_lanes);
                vorn_text_free(buf, len);
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): an exception ends the run, loudly
    if (argc != 4) {
        std::fputs("usage: python_bench_baseline TEXTS_FILE THREADS ROUNDS\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    std::vector<std::string_view> texts;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        texts.emplace_back(all.data() + at, end - at);
        at = end + 1;
    }
    std::size_t threads = std::max(1L, std::strtol(argv[2], nullptr, 10));
    long rounds = std::max(1L, std::strtol(argv[3], nullptr, 10));
    std::size_t bytes = 0;
    for (auto t : texts) bytes += t.size();
    std::size_t block =
        std::clamp<std::size_t>(texts.empty() ? 1 : (64 << 10) * texts.size() / std::max<std::size_t>(bytes, 1), 1, 64);

    double best = 1e300;
    for (long r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        Result out(texts.size());
        run(texts, block, threads, out);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("{\"texts\": %zu, \"bytes\": %zu, \"seconds\": %.9f}\n", texts.size(), bytes, best);
    return 0;
}
