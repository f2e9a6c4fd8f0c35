// The reader thread, the workers and the in-order hand-over of their
// outcomes, with a bounded window of items in flight.
#include "dedup/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "dedup/documents.hpp"
#include "dedup/threads.hpp"

namespace vorn::dedup {

namespace {

// Thrown through the reader to unwind it once the run stops.
struct Stopped {};

// The bytes of read lines that may wait for a worker at once (besides the
// one that overfills it): JSON Lines documents near the size limit are not
// read far ahead of the workers.
constexpr std::size_t kBytesInFlight = std::size_t{64} << 20;

}  // namespace

void fingerprint_corpus(const Corpus& corpus, unsigned threads, const std::function<void(Result&&)>& sink) {
    if (threads == 0) threads = default_thread_count();
    const std::size_t window = 8 * std::size_t{threads} + 16;  // items read but not yet handed to sink

    std::mutex m;
    std::condition_variable changed;
    std::deque<std::pair<std::size_t, Item>> queue;
    std::map<std::size_t, Result> finished;
    std::size_t produced = 0, delivered = 0, bytes = 0;
    bool reading_done = false, stop = false;
    std::exception_ptr error;  // from the reader (InputError, say) or a worker

    std::function<void(Item&&)> emit = [&](Item&& t) {
        std::unique_lock lock(m);
        changed.wait(lock, [&] {
            return stop || (produced - delivered < window && bytes < kBytesInFlight);
        });
        if (stop) throw Stopped{};
        bytes += t.data.size();
        queue.emplace_back(produced++, std::move(t));
        changed.notify_all();
    };
    auto fail = [&](std::exception_ptr e) {
        std::lock_guard lock(m);
        if (!error) error = std::move(e);
        changed.notify_all();
    };

    std::optional<std::thread> reader;
    std::vector<std::thread> workers;
    auto shut_down = [&] {
        {
            std::lock_guard lock(m);
            stop = true;
            changed.notify_all();
        }
        if (reader) reader->join();
        for (auto& w : workers) w.join();
    };

    try {
        reader.emplace([&] {
            try {
                read_sources(corpus, emit);
            } catch (Stopped&) {
            } catch (...) {
                fail(std::current_exception());
            }
            std::lock_guard lock(m);
            reading_done = true;
            changed.notify_all();
        });
        for (unsigned w = 0; w < threads; ++w) {
            workers.emplace_back([&] {
                try {
                    for (;;) {
                        std::pair<std::size_t, Item> t;
                        {
                            std::unique_lock lock(m);
                            changed.wait(lock, [&] { return stop || !queue.empty() || reading_done; });
                            if (stop || queue.empty()) return;
                            t = std::move(queue.front());
                            queue.pop_front();
                        }
                        const std::size_t size = t.second.data.size();
                        Result r = process(t.second, corpus);
                        t.second = Item{};
                        std::lock_guard lock(m);
                        bytes -= size;
                        finished.emplace(t.first, std::move(r));
                        changed.notify_all();
                    }
                } catch (...) {
                    fail(std::current_exception());
                }
            });
        }

        for (;;) {
            Result r;
            {
                std::unique_lock lock(m);
                changed.wait(lock, [&] {
                    return finished.count(delivered) != 0 || error || (reading_done && delivered == produced);
                });
                if (error) break;
                auto it = finished.find(delivered);
                if (it == finished.end()) break;  // all delivered
                r = std::move(it->second);
                finished.erase(it);
                ++delivered;
                changed.notify_all();
            }
            sink(std::move(r));
        }
    } catch (...) {
        shut_down();
        throw;
    }
    shut_down();
    if (error) std::rethrow_exception(error);
}

}  // namespace vorn::dedup
