// The persistent index's stored documents from Python: listed a block at a
// time (vorntext.Index.list() yields them), and exported as stored
// fingerprints through the safe writer.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "bindings.h"
#include "vorn/dedup/index/export.h"
#include "vorn/dedup/index/index.h"
#include "vorn/dedup/io/safe_file.h"

namespace py = pybind11;

namespace vorn::python {

namespace {

namespace dedup = vorn::dedup;

// The committed documents of the index at a path, in the order added; the
// state of when it was made, whatever writers do after.
class IndexDocuments {
public:
    IndexDocuments(const std::string& path, const std::string& temporary) {
        dedup::IndexOptions options;
        options.temporary = temporary;
        py::gil_scoped_release nogil;
        docs_ = std::make_unique<dedup::StoredDocuments>(
            dedup::Index::open(path, dedup::Index::Access::read, options).documents());
    }

    // The next at most `n` as (id, added or None); none after the last.
    py::list next(std::size_t n) {
        std::vector<dedup::StoredDocument> got;
        {
            py::gil_scoped_release nogil;
            for (dedup::StoredDocument d; got.size() < n && docs_->next(d);) got.push_back(std::move(d));
        }
        py::list out;
        for (const dedup::StoredDocument& d : got) {
            out.append(
                py::make_tuple(py::bytes(d.id), d.added ? py::object(py::int_(*d.added)) : py::object(py::none())));
        }
        return out;
    }

private:
    std::unique_ptr<dedup::StoredDocuments> docs_;
};

// Writes the stored fingerprints to `output` (whole or not at all) in the
// binary or JSON format; how many.
std::uint64_t index_export(const std::string& path, const std::string& output, bool binary,
                           const std::string& temporary) {
    py::gil_scoped_release nogil;
    dedup::IndexOptions options;
    options.temporary = temporary;
    const dedup::Index index = dedup::Index::open(path, dedup::Index::Access::read, options);
    dedup::OutputFile out;
    out.open(output);
    const std::uint64_t n =
        dedup::export_fingerprints(index, out.sink(), binary ? dedup::StoredFormat::binary : dedup::StoredFormat::json);
    out.commit();
    return n;
}

}  // namespace

void bind_index(py::module_& m) {
    py::class_<IndexDocuments>(m, "_IndexDocuments")
        .def(py::init<const std::string&, const std::string&>(), py::arg("path"), py::arg("tmp"))
        .def("next", &IndexDocuments::next, py::arg("n"), "The next at most n documents, as (id, added or None).");
    m.def("_index_export", &index_export, py::arg("path"), py::arg("output"), py::arg("binary"), py::arg("tmp"),
          "The stored fingerprints written to output; how many.");
}

}  // namespace vorn::python
