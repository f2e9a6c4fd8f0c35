// When a call keeps the GIL and when it lets it go.
//
// Letting the GIL go costs little on its own, but beside a Python thread
// that is busy running Python, getting it back waits out the interpreter's
// switch interval (5 ms by default): a call that works for a microsecond
// would take 5 ms. So a call keeps the GIL for work estimated below
// release_gil_above_ns() (as the standard library's hash functions keep it
// below 2 KiB of data) and lets it go for more, where other threads gain
// more from running meanwhile than the call loses. Calls that read or write
// files, or wait, always let it go.
#ifndef VORN_PYTHON_GIL_H
#define VORN_PYTHON_GIL_H

#include <Python.h>

#include <atomic>
#include <cstddef>

namespace vorn::python {

// What work costs, about, on one core of a 15-core AMD EPYC (the figures
// only place calls on either side of the threshold): a byte of text
// fingerprinted, and a row of the numpy steps of the Dask search.
inline constexpr std::size_t FINGERPRINT_NS_PER_BYTE = 2;
inline constexpr std::size_t AGREEING_NS_PER_ROW = 50;    // two rows of lanes compared
inline constexpr std::size_t BAND_ROW_NS = 25;            // a band row made
inline constexpr std::size_t BUCKET_ROW_NS = 60;          // a band row sorted and paired
inline constexpr std::size_t COMPONENT_NS_PER_ITEM = 15;  // a node or an edge of union-find

// The threshold: work estimated at this many nanoseconds or more lets the
// GIL go. Below about 8 KiB of text, several Python threads calling
// fingerprint() at once do more with the GIL kept than let go, and beside a
// busy thread keeping it is always faster (python/bench/gil_bench.py).
// _vorntext._release_gil_above() changes it, for that benchmark.
inline constexpr std::size_t RELEASE_GIL_ABOVE_NS = 16000;
std::atomic<std::size_t>& release_gil_above_ns() noexcept;

inline bool worth_releasing(std::size_t ns) noexcept {
    return ns >= release_gil_above_ns().load(std::memory_order_relaxed);
}

// Lets the GIL go for its scope when `release` is true; the thread takes it
// back on leaving.
class ReleaseGil {
public:
    explicit ReleaseGil(bool release) noexcept : state_(release ? PyEval_SaveThread() : nullptr) {}
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;
    ~ReleaseGil() {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }

private:
    PyThreadState* state_;
};

}  // namespace vorn::python

#endif
