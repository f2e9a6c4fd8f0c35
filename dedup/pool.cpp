// The reader thread, the workers and the in-order hand-over of their
// outcomes, with a bounded window of items in flight.
#include "dedup/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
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

}  // namespace

void fingerprint_corpus(const Corpus& corpus, unsigned threads, const std::function<void(Result&&)>& sink) {
    if (threads == 0) threads = default_thread_count();
    const std::size_t window = 8 * std::size_t{threads} + 16;  // items read but not yet handed to sink

    std::mutex m;
    std::condition_variable changed;
    std::deque<std::pair<std::size_t, Item>> queue;
    std::map<std::size_t, Result> finished;
    std::size_t produced = 0, delivered = 0;
    bool reading_done = false, stop = false;
    std::optional<InputError> input_error;

    std::function<void(Item&&)> emit = [&](Item&& t) {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return stop || produced - delivered < window; });
        if (stop) throw Stopped{};
        queue.emplace_back(produced++, std::move(t));
        changed.notify_all();
    };

    std::thread reader([&] {
        std::optional<InputError> err;
        try {
            read_sources(corpus, emit);
        } catch (InputError& e) {
            err = std::move(e);
        } catch (Stopped&) {
        }
        std::lock_guard lock(m);
        if (err && !input_error) input_error = std::move(err);
        reading_done = true;
        changed.notify_all();
    });

    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; ++w) {
        workers.emplace_back([&] {
            for (;;) {
                std::pair<std::size_t, Item> t;
                {
                    std::unique_lock lock(m);
                    changed.wait(lock, [&] { return stop || !queue.empty() || reading_done; });
                    if (stop || queue.empty()) return;
                    t = std::move(queue.front());
                    queue.pop_front();
                }
                Result r = process(t.second, corpus);
                std::lock_guard lock(m);
                finished.emplace(t.first, std::move(r));
                changed.notify_all();
            }
        });
    }

    auto shut_down = [&] {
        {
            std::lock_guard lock(m);
            stop = true;
            changed.notify_all();
        }
        reader.join();
        for (auto& w : workers) w.join();
    };

    try {
        for (;;) {
            Result r;
            {
                std::unique_lock lock(m);
                changed.wait(lock, [&] {
                    return finished.count(delivered) != 0 || input_error || (reading_done && delivered == produced);
                });
                if (input_error) break;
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
    if (input_error) throw *input_error;
}

}  // namespace vorn::dedup
