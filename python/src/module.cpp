// vorntext._vorntext: the library's fingerprints for Python. The package
// vorntext re-exports what is public.
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "bindings.h"
#include "gil.h"
#include "vorn_text.hpp"

namespace vorn::python {

std::atomic<std::size_t>& release_gil_above_ns() noexcept {
    static std::atomic<std::size_t> threshold{RELEASE_GIL_ABOVE_NS};
    return threshold;
}

}  // namespace vorn::python

PYBIND11_MODULE(_vorntext, m) {
    m.doc() = "Text fingerprints for near-duplicate detection, computed by the vorn text library this module carries.";
    m.attr("SIGNATURE_LANES") = vorn::text::signature_lanes;
    m.attr("__version__") = std::to_string(VORN_TEXT_VERSION_MAJOR) + "." + std::to_string(VORN_TEXT_VERSION_MINOR) +
                            "." + std::to_string(VORN_TEXT_VERSION_PATCH);
    vorn::python::bind_fingerprint(m);
    vorn::python::bind_signatures(m);
    vorn::python::bind_lines(m);
    vorn::python::bind_dedup(m);
    vorn::python::bind_index(m);
    vorn::python::bind_arrow(m);
    vorn::python::bind_arrow_export(m);
    m.def(
        "_release_gil_above", [](std::size_t ns) { return vorn::python::release_gil_above_ns().exchange(ns); },
        pybind11::arg("ns"),
        "For the GIL benchmark: calls whose work is estimated at `ns` nanoseconds or more let the GIL go; returns "
        "the threshold before.");
}
