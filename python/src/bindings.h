// Each part of the extension module adds its names in one function.
#ifndef VORN_PYTHON_BINDINGS_H
#define VORN_PYTHON_BINDINGS_H

#include <pybind11/pybind11.h>

namespace vorn::python {

// Fingerprint, fingerprint(), similarity().
void bind_fingerprint(pybind11::module_& m);
// signatures(): many texts on several threads.
void bind_signatures(pybind11::module_& m);
// _fingerprint_lines(): a block of JSON Lines read and fingerprinted.
void bind_lines(pybind11::module_& m);
// The near-duplicate search and the persistent index, over the dedup engine.
void bind_dedup(pybind11::module_& m);
// The persistent index's documents listed and exported.
void bind_index(pybind11::module_& m);
// _arrow_texts() and _arrow_numbers(): Arrow columns read as Python values.
void bind_arrow(pybind11::module_& m);
// The ArrowTable class, and _arrow_table() to build one from Python.
void bind_arrow_export(pybind11::module_& m);

}  // namespace vorn::python

#endif
