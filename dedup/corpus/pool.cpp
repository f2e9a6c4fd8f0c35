// The reader thread, the workers and the in-order hand-over of their
// outcomes, a block of many documents at a time, with a bounded window of
// blocks in flight.
#include "vorn/dedup/corpus/pool.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "vorn/dedup/io/threads.h"
#include "dedup/corpus/blocks.h"

namespace vorn::dedup {

namespace {

// Thrown through the reader to unwind it once the run stops.
struct Stopped {};

// The bytes of read blocks that may wait for a worker at once (besides the
// one that overfills it): blocks of long JSON Lines documents near the size
// limit are not read far ahead of the workers.
constexpr std::size_t BYTES_IN_FLIGHT = std::size_t{64} << 20;

}  // namespace

void fingerprint_corpus(const Corpus& corpus, unsigned threads, const std::function<void(Result&&)>& sink) {
    if (threads == 0) threads = default_thread_count();
    // Blocks read but not yet handed to sink: enough that every worker has
    // one to take while a slow block holds up the order.
    const std::size_t window = 2 * std::size_t{threads} + 2;
    // A waiting reader is woken once a quarter of the window is free, not for
    // every block.
    const std::size_t refill = window - window / 4;
    // The finished blocks next in order that wake a waiting caller.
    const std::size_t wake_run = std::max<std::size_t>(1, threads / 2);

    // Each block read waits in the queue for a worker; its outcomes wait in
    // its slot (its number modulo the window) for the caller.
    struct Slot {
        std::vector<Result> results;
        bool finished = false;
    };
    std::mutex m;
    std::condition_variable room_made, block_read, next_finished;
    std::deque<std::pair<std::size_t, Block>> queue;
    std::vector<Slot> slots(window);
    std::size_t produced = 0, delivered = 0, bytes = 0;
    unsigned idle_workers = 0;
    bool reader_waits = false, caller_waits = false;
    bool reading_done = false, stop = false;
    std::exception_ptr error;  // from the reader (InputError, say) or a worker

    auto room = [&](std::size_t in_flight) { return produced - delivered < in_flight && bytes < BYTES_IN_FLIGHT; };
    auto wake_all = [&] {  // with m held
        room_made.notify_all();
        block_read.notify_all();
        next_finished.notify_all();
    };

    const std::function<void(Block &&)> emit = [&](Block&& b) {
        const std::size_t size = b.data.size;
        std::unique_lock lock(m);
        if (!stop && !room(window)) {
            reader_waits = true;
            room_made.wait(lock, [&] { return stop || room(refill); });
            reader_waits = false;
        }
        if (stop) throw Stopped{};
        bytes += size;
        queue.emplace_back(produced++, std::move(b));
        const bool wake = idle_workers > 0;
        lock.unlock();
        if (wake) block_read.notify_one();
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
                read_blocks(corpus, threads, emit);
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
                        std::pair<std::size_t, Block> b;
                        {
                            std::unique_lock lock(m);
                            // Idle workers wait for the end of the run rather than
                            // leaving when the reading ends: a thread's end takes
                            // memory of its own (its heap's), here while the last
                            // blocks may need it.
                            ++idle_workers;
                            block_read.wait(lock, [&] { return stop || !queue.empty(); });
                            --idle_workers;
                            if (stop) return;
                            b = std::move(queue.front());
                            queue.pop_front();
                        }
                        const std::size_t size = b.second.data.size;
                        std::vector<Result> results;
                        process_block(b.second, corpus, results);
                        std::unique_lock lock(m);
                        bytes -= size;
                        Slot& slot = slots[b.first % window];
                        slot.results = std::move(results);
                        slot.finished = true;
                        // The caller is woken for a run of finished blocks next in
                        // order, or for all that are out: it takes them at once.
                        bool wake_caller = false;
                        if (caller_waits && slots[delivered % window].finished) {
                            std::size_t run = 0;
                            while (delivered + run < produced && slots[(delivered + run) % window].finished) ++run;
                            wake_caller = run >= wake_run || delivered + run == produced;
                        }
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

        // Every finished block next in order is taken at once, and its
        // outcomes handed to the sink outside the lock.
        std::vector<std::vector<Result>> taken;
        for (;;) {
            {
                std::unique_lock lock(m);
                caller_waits = true;
                next_finished.wait(lock, [&] {
                    return slots[delivered % window].finished || error || (reading_done && delivered == produced);
                });
                caller_waits = false;
                if (error) break;
                while (delivered < produced && slots[delivered % window].finished) {
                    Slot& slot = slots[delivered % window];
                    taken.push_back(std::move(slot.results));
                    slot.results = {};
                    slot.finished = false;
                    ++delivered;
                }
                if (taken.empty()) break;  // all delivered
                const bool wake_reader = reader_waits && room(refill);
                lock.unlock();
                if (wake_reader) room_made.notify_one();
            }
            for (std::vector<Result>& results : taken) {
                for (Result& r : results) sink(std::move(r));
            }
            taken.clear();
        }
    } catch (...) {
        shut_down();
        throw;
    }
    shut_down();
    // The blocks' memory, freed on many threads, goes back to the system
    // rather than waiting in their heaps while the search fills its budget.
    ::malloc_trim(0);
    if (error) std::rethrow_exception(error);
}

}  // namespace vorn::dedup
