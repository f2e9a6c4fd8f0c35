// Tables handed to Python through the Arrow C stream interface: the
// producer's side of arrow.h, for results that dataframes read without a copy
// (pyarrow.table(x), polars.from_arrow(x), DuckDB).
//
// Build an ArrowTable column by column, then export_table() makes it a Python
// object with __arrow_c_stream__. Each call of that method gives a new
// stream of one record batch (a struct array, format "+s", of the columns)
// over the same buffers: the table is never copied, and its memory goes when
// the Python object and every array exported from it are gone. The release
// callbacks need no GIL and may run on any thread, as the interface allows.
//
//     ArrowTable t(rows);
//     t.add_uint64("cluster", std::move(clusters));
//     t.add_double("similarity", std::move(similarities), has_survivor);  // false: null
//     ArrowStrings ids;
//     for (...) ids.append(id);                     // or ids.append_null()
//     t.add_utf8("id", std::move(ids));
//     py::object documents = export_table(std::move(t));
#ifndef VORN_PYTHON_ARROW_EXPORT_H
#define VORN_PYTHON_ARROW_EXPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

namespace vorn::python {

namespace py = pybind11;

// Strings for a column, one at a time. Exported as string or binary (int32
// offsets) while their bytes fit, else as large_string or large_binary.
class ArrowStrings {
public:
    void reserve(std::size_t count, std::size_t bytes);
    // `s` must be UTF-8 for add_utf8: consumers take it on trust.
    void append(std::string_view s);
    void append_null();
    std::size_t size() const noexcept { return offsets_.size() - 1; }

private:
    friend class ArrowTable;
    std::vector<std::int64_t> offsets_{0};
    std::vector<char> data_;
    std::vector<bool> valid_;  // filled once the first null comes
};

// Named columns of one length, moved in without copying their values.
// `valid`, where given, has one entry per row: false makes that row null.
// Each add throws std::invalid_argument (ValueError in Python) for a length
// other than rows().
class ArrowTable {
public:
    explicit ArrowTable(std::size_t rows);
    ArrowTable(ArrowTable&&) noexcept;
    ArrowTable& operator=(ArrowTable&&) noexcept;
    ~ArrowTable();

    std::size_t rows() const noexcept;

    ArrowTable& add_uint32(std::string name, std::vector<std::uint32_t> values, const std::vector<bool>& valid = {});
    ArrowTable& add_uint64(std::string name, std::vector<std::uint64_t> values, const std::vector<bool>& valid = {});
    ArrowTable& add_int64(std::string name, std::vector<std::int64_t> values, const std::vector<bool>& valid = {});
    ArrowTable& add_double(std::string name, std::vector<double> values, const std::vector<bool>& valid = {});
    ArrowTable& add_bool(std::string name, const std::vector<bool>& values, const std::vector<bool>& valid = {});
    ArrowTable& add_utf8(std::string name, ArrowStrings strings);
    // The same for bytes that need not be UTF-8: binary, or large_binary past 2 GiB.
    ArrowTable& add_binary(std::string name, ArrowStrings strings);

    struct Data;

private:
    friend py::object export_table(ArrowTable table);
    std::shared_ptr<Data> data_;
};

// With the GIL: the table as a Python object (vorntext._vorntext.ArrowTable)
// with __arrow_c_stream__, len() (its rows) and column_names.
py::object export_table(ArrowTable table);

}  // namespace vorn::python

#endif
