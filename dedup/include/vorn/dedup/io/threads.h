// How many threads the engine runs when the caller does not say, how many it
// may run at most, and how it starts them: one answer for the engine's
// parts, the command line and the Python package.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace vorn::dedup {

// The number of CPUs this process may run on (its affinity mask, which a
// container or taskset narrows, read whole however many CPUs it spans:
// past CPU_SETSIZE too), at least 1.
unsigned default_thread_count();

// The most threads worth asking for: 16 per CPU this process may run on.
// More only cost memory (each thread fingerprints a whole document at a
// time) and, in the thousands, fail to start.
unsigned max_thread_count();

// Threads started together, every one of them always joined. A thread the
// system will not start (too many threads, no address space left for its
// stack) is an error of the run, not an abort: a std::thread destroyed
// while joinable ends the process, so the ones already started are told to
// stop and joined first. The engine starts every thread of its own here.
class ThreadGroup {
public:
    // `stop` makes the group's threads return soon (it sets what they watch
    // and wakes them); it is called before they are joined whenever the
    // group is left early: a thread that cannot start, an exception.
    explicit ThreadGroup(std::function<void()> stop = [] {}) : stop_(std::move(stop)) {}
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    // Stops and joins the threads not yet joined.
    ~ThreadGroup() { stop(); }

    // Runs `body` on a new thread. When the system refuses one, the started
    // ones are stopped and joined, and std::system_error is thrown: "cannot
    // start a thread: reason".
    void start(std::function<void()> body);
    // Waits for every thread to return by itself.
    void join();
    // Stops the threads and joins them.
    void stop() noexcept;

private:
    std::function<void()> stop_;
    std::vector<std::thread> threads_;
};

}  // namespace vorn::dedup
