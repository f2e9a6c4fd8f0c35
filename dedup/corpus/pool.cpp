// The reader thread, the workers and the in-order hand-over of their
// outcomes, with a bounded window of items in flight.
#include "vorn/dedup/corpus/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "vorn/dedup/corpus/documents.h"
#include "vorn/dedup/io/threads.h"

namespace vorn::dedup {

namespace {

// Thrown through the reader to unwind it once the run stops.
struct Stopped {};

// The bytes of read lines that may wait for a worker at once (besides the
// one that overfills it): JSON Lines documents near the size limit are not
// read far ahead of the workers.
constexpr std::size_t BYTES_IN_FLIGHT = std::size_t{64} << 20;

}  // namespace

void fingerprint_corpus(const Corpus& corpus, unsigned threads, const std::function<void(Result&&)>& sink) {
    if (threads == 0) threads = default_thread_count();
    const std::size_t window = 8 * std::size_t{threads} + 16;  // items read but not yet handed to sink
    // A waiting reader is woken once a quarter of the window is free, not for
    // every item: each wake-up costs a system call or two.
    const std::size_t refill = window - window / 4;

    // One condition per kind of waiter, each told only when it waits and
    // what it waits for has come: the reader for room, the workers for
    // items, the caller for the next outcome in order.
    std::mutex m;
    std::condition_variable room_made, item_read, next_finished;
    std::deque<std::pair<std::size_t, Item>> queue;
    std::map<std::size_t, Result> finished;
    std::size_t produced = 0, delivered = 0, bytes = 0;
    unsigned idle_workers = 0;
    bool reader_waits = false, caller_waits = false;
    bool reading_done = false, stop = false;
    std::exception_ptr error;  // from the reader (InputError, say) or a worker

    auto room = [&](std::size_t in_flight) { return produced - delivered < in_flight && bytes < BYTES_IN_FLIGHT; };
    auto wake_all = [&] {  // with m held
        room_made.notify_all();
        item_read.notify_all();
        next_finished.notify_all();
    };

    std::function<void(Item &&)> emit = [&](Item&& t) {
        std::unique_lock lock(m);
        if (!stop && !room(window)) {
            reader_waits = true;
            room_made.wait(lock, [&] { return stop || room(refill); });
            reader_waits = false;
        }
        if (stop) throw Stopped{};
        bytes += t.data.size();
        queue.emplace_back(produced++, std::move(t));
        const bool wake = idle_workers > 0;
        lock.unlock();
        if (wake) item_read.notify_one();
    };
    auto fail = [&](std::exception_ptr e) {
        std::lock_guard lock(m);
        if (!error) error = std::move(e);
        wake_all();
    };

    ThreadGroup started([&] {
        std::lock_guard lock(m);
        stop = true;
        wake_all();
    });
    auto shut_down = [&] { started.stop(); };

    try {
        started.start([&] {
            try {
                read_sources(corpus, emit);
            } catch (Stopped&) {
            } catch (...) {
                fail(std::current_exception());
            }
            std::lock_guard lock(m);
            reading_done = true;
            wake_all();
        });
        for (unsigned w = 0; w < threads; ++w) {
            started.start([&] {
                try {
                    for (;;) {
                        std::pair<std::size_t, Item> t;
                        {
                            std::unique_lock lock(m);
                            ++idle_workers;
                            item_read.wait(lock, [&] { return stop || !queue.empty() || reading_done; });
                            --idle_workers;
                            if (stop || queue.empty()) return;
                            t = std::move(queue.front());
                            queue.pop_front();
                        }
                        const std::size_t size = t.second.data.size();
                        Result r = process(t.second, corpus);
                        t.second = Item{};
                        std::unique_lock lock(m);
                        bytes -= size;
                        finished.emplace(t.first, std::move(r));
                        const bool wake_caller = caller_waits && t.first == delivered;
                        const bool wake_reader = reader_waits && room(refill);
                        lock.unlock();
                        if (wake_caller) next_finished.notify_one();
                        if (wake_reader) room_made.notify_one();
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
                caller_waits = true;
                next_finished.wait(lock, [&] {
                    return finished.count(delivered) != 0 || error || (reading_done && delivered == produced);
                });
                caller_waits = false;
                if (error) break;
                auto it = finished.find(delivered);
                if (it == finished.end()) break;  // all delivered
                r = std::move(it->second);
                finished.erase(it);
                ++delivered;
                const bool wake_reader = reader_waits && room(refill);
                lock.unlock();
                if (wake_reader) room_made.notify_one();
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
