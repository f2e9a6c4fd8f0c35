// Every exported C function at once on several threads, on shared inputs,
// with buffers made on one thread and given back on another. The results
// must equal the single-threaded ones; under ThreadSanitizer (the tsan
// preset) any shared mutable state inside the library shows up as a race.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn_text.h"

namespace {

struct Stream {
    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
    std::size_t text = 0;  // index of the text it came from
};

std::vector<std::uint8_t> fingerprint(const std::string& t) {
    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(vorn_text_fingerprint(reinterpret_cast<const std::uint8_t*>(t.data()), t.size(), &buf, &len),
              VORN_TEXT_OK);
    std::vector<std::uint8_t> v(buf, buf + len);
    vorn_text_free(buf, len);
    return v;
}

std::vector<std::uint64_t> lanes_of(const std::vector<std::uint8_t>& s) {
    std::vector<std::uint64_t> v(128);
    std::memcpy(v.data(), s.data() + s.size() - 1024, 1024);  // little-endian machine
    return v;
}

const std::string MALFORMED = "\xFF not UTF-8";

// Texts that take different paths: quick NFC copy, full NFC with reordering
// and Hangul, final sigma, malformed bytes, long enough for the vector loops
// and for buffer growth.
std::vector<std::string> texts() {
    std::vector<std::string> t = {
        "",
        "The quick brown fox jumps over the lazy dog",
        "ΟΔΟΣ ΣΊΣΥΦΟΣ Σ",
        "e\xCC\x81 \xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8 q\xCC\x87\xCC\xA3 \xE2\x84\xAB\xCC\x81 \xC4\xB0",
    };
    std::string long_text;
    for (int i = 0; i < 3000; ++i) long_text += "word" + std::to_string(i % 97) + (i % 5 ? " " : "\xCC\x81\n");
    t.push_back(long_text);
    t.push_back(MALFORMED);
    return t;
}

TEST(Concurrency, AllEntryPointsAtOnce) {
    const std::vector<std::string> inputs = texts();
    std::vector<std::vector<std::uint8_t>> expected(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i] != MALFORMED) expected[i] = fingerprint(inputs[i]);
    }
    // Signatures shared read-only by every thread; b is also compared with itself.
    const std::vector<std::uint64_t> sig_a = lanes_of(expected[1]), sig_b = lanes_of(expected[4]);
    double expected_sim = -1;
    ASSERT_EQ(vorn_text_jaccard(sig_a.data(), 128, sig_b.data(), 64, &expected_sim), VORN_TEXT_OK);

    // Buffers travel from the thread that made them to another that checks
    // and frees them.
    std::mutex m;
    std::condition_variable cv;
    std::deque<Stream> handoff;
    std::atomic<int> producers_left{4};
    std::atomic<int> failures{0};

    auto worker = [&](int id) {
        for (int round = 0; round < 40; ++round) {
            std::size_t i = static_cast<std::size_t>(id * 7 + round) % inputs.size();
            const std::string& t = inputs[i];
            Stream s{nullptr, 0, i};
            std::int32_t status =
                vorn_text_fingerprint(reinterpret_cast<const std::uint8_t*>(t.data()), t.size(), &s.buf, &s.len);
            if (status != (t == MALFORMED ? VORN_TEXT_ERR_UTF8 : VORN_TEXT_OK)) ++failures;
            if (status == VORN_TEXT_OK) {
                std::lock_guard<std::mutex> lock(m);
                handoff.push_back(s);
                cv.notify_one();
            }
            double sim = -1, self = -1;
            if (vorn_text_jaccard(sig_a.data(), 128, sig_b.data(), 64, &sim) != VORN_TEXT_OK || sim != expected_sim) {
                ++failures;
            }
            if (vorn_text_jaccard(sig_b.data(), 128, sig_b.data(), 128, &self) != VORN_TEXT_OK || self != 1.0) {
                ++failures;
            }
        }
        if (--producers_left == 0) {
            std::lock_guard<std::mutex> lock(m);
            cv.notify_all();
        }
    };
    auto consumer = [&] {
        for (;;) {
            Stream s;
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return !handoff.empty() || producers_left == 0; });
                if (handoff.empty()) return;
                s = handoff.front();
                handoff.pop_front();
            }
            const auto& want = expected[s.text];
            if (s.len != want.size() || std::memcmp(s.buf, want.data(), s.len) != 0) ++failures;
            vorn_text_free(s.buf, s.len);
        }
    };

    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id) threads.emplace_back(worker, id);
    for (int c = 0; c < 2; ++c) threads.emplace_back(consumer);
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(handoff.empty());
}

}  // namespace
