// The producer's side of the Arrow C stream interface (arrow_export.h).
//
// Every exported structure carries in its private_data what it points to: the
// schema its strings and children, an array its buffer pointers, children and
// a reference to the table's data. A parent's release releases the children
// the consumer did not move out; every release marks its structure released.
#include "arrow_export.h"

#include <pybind11/numpy.h>

#include <cerrno>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "arrow.h"
#include "bindings.h"
#include "texts.h"

namespace vorn::python {

namespace {

// A buffer of the table: where its bytes are and what keeps them.
struct Buffer {
    std::shared_ptr<const void> owner;
    const void* data = nullptr;
};

template <class T>
Buffer buffer_of(std::vector<T> v) {
    auto owned = std::make_shared<const std::vector<T>>(std::move(v));
    return {owned, owned->data()};
}

// LSB-first bits, as Arrow's bitmaps are.
std::vector<std::uint8_t> bitmap_of(const std::vector<bool>& bits) {
    std::vector<std::uint8_t> out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i]) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | 1u << (i % 8));
    }
    return out;
}

struct Column {
    std::string name;
    std::string format;
    std::int64_t null_count = 0;
    std::vector<Buffer> buffers;  // validity (data null when no row is null), then the values
};

}  // namespace

struct ArrowTable::Data {
    std::size_t rows = 0;
    std::vector<Column> columns;

    void add(std::string name, std::string format, std::size_t length, const std::vector<bool>& valid,
             std::vector<Buffer> values) {
        if (length != rows || (!valid.empty() && valid.size() != rows)) {
            throw std::invalid_argument("column " + name + ": " +
                                        std::to_string(valid.empty() ? length : valid.size()) +
                                        " values for a table of " + std::to_string(rows) + " rows");
        }
        Column c{std::move(name), std::move(format), 0, {}};
        for (bool v : valid) c.null_count += v ? 0 : 1;
        c.buffers.push_back(c.null_count > 0 ? buffer_of(bitmap_of(valid)) : Buffer{});
        for (Buffer& b : values) c.buffers.push_back(std::move(b));
        columns.push_back(std::move(c));
    }
};

void ArrowStrings::reserve(std::size_t count, std::size_t bytes) {
    offsets_.reserve(count + 1);
    data_.reserve(bytes);
}

void ArrowStrings::append(std::string_view s) {
    data_.insert(data_.end(), s.begin(), s.end());
    offsets_.push_back(static_cast<std::int64_t>(data_.size()));
    if (!valid_.empty()) valid_.push_back(true);
}

void ArrowStrings::append_null() {
    if (valid_.empty()) valid_.assign(size(), true);
    offsets_.push_back(offsets_.back());
    valid_.push_back(false);
}

ArrowTable::ArrowTable(std::size_t rows) : data_(std::make_shared<Data>()) { data_->rows = rows; }
ArrowTable::ArrowTable(ArrowTable&&) noexcept = default;
ArrowTable& ArrowTable::operator=(ArrowTable&&) noexcept = default;
ArrowTable::~ArrowTable() = default;

std::size_t ArrowTable::rows() const noexcept { return data_->rows; }

ArrowTable& ArrowTable::add_uint32(std::string name, std::vector<std::uint32_t> values,
                                   const std::vector<bool>& valid) {
    std::size_t n = values.size();
    data_->add(std::move(name), "I", n, valid, {buffer_of(std::move(values))});
    return *this;
}

ArrowTable& ArrowTable::add_uint64(std::string name, std::vector<std::uint64_t> values,
                                   const std::vector<bool>& valid) {
    std::size_t n = values.size();
    data_->add(std::move(name), "L", n, valid, {buffer_of(std::move(values))});
    return *this;
}

ArrowTable& ArrowTable::add_int64(std::string name, std::vector<std::int64_t> values, const std::vector<bool>& valid) {
    std::size_t n = values.size();
    data_->add(std::move(name), "l", n, valid, {buffer_of(std::move(values))});
    return *this;
}

ArrowTable& ArrowTable::add_double(std::string name, std::vector<double> values, const std::vector<bool>& valid) {
    std::size_t n = values.size();
    data_->add(std::move(name), "g", n, valid, {buffer_of(std::move(values))});
    return *this;
}

ArrowTable& ArrowTable::add_bool(std::string name, const std::vector<bool>& values, const std::vector<bool>& valid) {
    data_->add(std::move(name), "b", values.size(), valid, {buffer_of(bitmap_of(values))});
    return *this;
}

namespace {

void add_strings(ArrowTable::Data& table, std::string name, std::vector<std::int64_t> offsets, std::vector<char> bytes,
                 const std::vector<bool>& valid, bool utf8) {
    std::size_t n = offsets.size() - 1;
    Buffer data = buffer_of(std::move(bytes));
    if (offsets.back() <= std::numeric_limits<std::int32_t>::max()) {
        std::vector<std::int32_t> narrow(offsets.begin(), offsets.end());
        table.add(std::move(name), utf8 ? "u" : "z", n, valid, {buffer_of(std::move(narrow)), std::move(data)});
    } else {
        table.add(std::move(name), utf8 ? "U" : "Z", n, valid, {buffer_of(std::move(offsets)), std::move(data)});
    }
}

}  // namespace

ArrowTable& ArrowTable::add_utf8(std::string name, ArrowStrings strings) {
    add_strings(*data_, std::move(name), std::move(strings.offsets_), std::move(strings.data_), strings.valid_, true);
    return *this;
}

ArrowTable& ArrowTable::add_binary(std::string name, ArrowStrings strings) {
    add_strings(*data_, std::move(name), std::move(strings.offsets_), std::move(strings.data_), strings.valid_, false);
    return *this;
}

namespace {

using Table = std::shared_ptr<const ArrowTable::Data>;

// What an exported schema or array points to: its strings or buffers, and
// its children, which it releases unless the consumer moved them out.
template <class Struct>
struct Parts {
    std::vector<Struct> children;
    std::vector<Struct*> child_pointers;

    explicit Parts(std::size_t n) : children(n) {
        for (Struct& c : children) child_pointers.push_back(&c);
    }
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;
    ~Parts() {
        for (Struct& c : children) {
            if (c.release != nullptr) c.release(&c);
        }
    }
    Struct** pointers() noexcept { return children.empty() ? nullptr : child_pointers.data(); }
};

struct SchemaParts : Parts<ArrowSchema> {
    using Parts::Parts;
    std::string format;
    std::string name;
};

struct ArrayParts : Parts<ArrowArray> {
    using Parts::Parts;
    Table table;  // keeps the buffers
    std::vector<const void*> buffers;
};

template <class Struct, class P>
void release_struct(Struct* s) noexcept {
    delete static_cast<P*>(s->private_data);
    s->release = nullptr;
}

// A schema's parts, its `children` fields to be published into them.
std::unique_ptr<SchemaParts> schema_parts(std::string format, std::string name, std::size_t children) {
    auto parts = std::make_unique<SchemaParts>(children);
    parts->format = std::move(format);
    parts->name = std::move(name);
    return parts;
}

void publish(ArrowSchema* out, std::unique_ptr<SchemaParts> parts, std::int64_t flags) noexcept {
    *out = ArrowSchema{};
    out->format = parts->format.c_str();
    out->name = parts->name.c_str();
    out->flags = flags;
    out->n_children = static_cast<std::int64_t>(parts->children.size());
    out->children = parts->pointers();
    out->release = release_struct<ArrowSchema, SchemaParts>;
    out->private_data = parts.release();
}

void export_schema(const Table& table, ArrowSchema* out) {
    auto top = schema_parts("+s", "", table->columns.size());
    for (std::size_t i = 0; i < table->columns.size(); ++i) {
        const Column& c = table->columns[i];
        publish(&top->children[i], schema_parts(c.format, c.name, 0), ARROW_FLAG_NULLABLE);
    }
    publish(out, std::move(top), 0);
}

void publish(ArrowArray* out, std::unique_ptr<ArrayParts> parts, std::int64_t null_count) noexcept {
    *out = ArrowArray{};
    out->length = static_cast<std::int64_t>(parts->table->rows);
    out->null_count = null_count;
    out->n_buffers = static_cast<std::int64_t>(parts->buffers.size());
    out->buffers = parts->buffers.data();
    out->n_children = static_cast<std::int64_t>(parts->children.size());
    out->children = parts->pointers();
    out->release = release_struct<ArrowArray, ArrayParts>;
    out->private_data = parts.release();
}

void export_batch(const Table& table, ArrowArray* out) {
    auto top = std::make_unique<ArrayParts>(table->columns.size());
    top->table = table;
    top->buffers = {nullptr};  // no row of the batch is null
    for (std::size_t i = 0; i < table->columns.size(); ++i) {
        const Column& c = table->columns[i];
        auto parts = std::make_unique<ArrayParts>(0);
        parts->table = table;
        for (const Buffer& b : c.buffers) parts->buffers.push_back(b.data);
        publish(&top->children[i], std::move(parts), c.null_count);
    }
    publish(out, std::move(top), 0);
}

// The stream: the table's one batch, then the end.
struct StreamState {
    Table table;
    bool sent = false;
    std::string error;
};

StreamState& state_of(ArrowArrayStream* s) noexcept { return *static_cast<StreamState*>(s->private_data); }

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) noexcept {
    try {
        export_schema(state_of(s).table, out);
        return 0;
    } catch (const std::bad_alloc&) {
        state_of(s).error = "out of memory exporting the schema";
        return ENOMEM;
    }
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) noexcept {
    StreamState& state = state_of(s);
    if (state.sent) {
        *out = ArrowArray{};  // released: the end
        return 0;
    }
    try {
        export_batch(state.table, out);
        state.sent = true;
        return 0;
    } catch (const std::bad_alloc&) {
        state.error = "out of memory exporting the table";
        return ENOMEM;
    }
}

const char* stream_last_error(ArrowArrayStream* s) noexcept {
    const std::string& e = state_of(s).error;
    return e.empty() ? nullptr : e.c_str();
}

void stream_release(ArrowArrayStream* s) noexcept {
    delete static_cast<StreamState*>(s->private_data);
    s->release = nullptr;
}

constexpr const char* STREAM_CAPSULE = "arrow_array_stream";

void destroy_stream_capsule(PyObject* capsule) {
    auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, STREAM_CAPSULE));
    if (s == nullptr) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (s->release != nullptr) s->release(s);  // not moved out by a consumer
    delete s;
}

// The Python face of an exported table.
class TableObject {
public:
    explicit TableObject(Table table) : table_(std::move(table)) {}

    // requested_schema is a request the interface lets a producer decline:
    // the columns come in their own types.
    py::object arrow_c_stream(const py::object& /*requested_schema*/) const {
        auto stream = std::make_unique<ArrowArrayStream>();
        stream->get_schema = stream_get_schema;
        stream->get_next = stream_get_next;
        stream->get_last_error = stream_last_error;
        stream->release = stream_release;
        stream->private_data = new StreamState{table_, false, {}};
        PyObject* capsule = PyCapsule_New(stream.get(), STREAM_CAPSULE, destroy_stream_capsule);
        if (capsule == nullptr) {
            stream->release(stream.get());
            throw py::error_already_set();
        }
        stream.release();  // the capsule's now
        return py::reinterpret_steal<py::object>(capsule);
    }

    std::size_t rows() const noexcept { return table_->rows; }
    py::list column_names() const {
        py::list names;
        for (const Column& c : table_->columns) names.append(c.name);
        return names;
    }
    std::string repr() const {
        std::string s = "vorntext ArrowTable (" + std::to_string(table_->rows) + " rows:";
        for (const Column& c : table_->columns) s += " " + c.name + (&c == &table_->columns.back() ? "" : ",");
        return s + ")";
    }

private:
    Table table_;
};

// _arrow_table()'s values: a numpy array or any sequence, where None is a
// null; `valid` is cleared where a value is None (made when first needed).
template <class T>
std::vector<T> values_of(py::handle values, std::vector<bool>& valid) {
    std::vector<T> out;
    if (py::isinstance<py::array>(values)) {
        auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(values);
        if (!a || a.ndim() != 1) throw py::value_error("a column's values must be one-dimensional");
        out.assign(a.data(), a.data() + a.size());
        return out;
    }
    std::size_t rows = py::len(values);
    for (py::handle v : values) {
        if (v.is_none()) {
            if (valid.empty()) valid.assign(rows, true);
            valid.at(out.size()) = false;
            out.push_back(T{});
        } else {
            out.push_back(v.cast<T>());
        }
    }
    return out;
}

py::object arrow_table_from_columns(const py::sequence& columns) {
    std::optional<ArrowTable> table;
    for (py::handle item : columns) {
        auto column = py::reinterpret_borrow<py::tuple>(item);
        if (column.size() < 3 || column.size() > 4) throw py::value_error("a column is (name, type, values[, valid])");
        auto name = column[0].cast<std::string>();
        auto type = column[1].cast<std::string>();
        py::handle values = column[2];
        std::vector<bool> valid;
        if (column.size() == 4 && !column[3].is_none()) {
            for (py::handle v : column[3]) valid.push_back(v.cast<bool>());
        }
        std::size_t rows = static_cast<std::size_t>(py::len(values));
        if (!table) table.emplace(rows);
        if (type == "uint32") {
            table->add_uint32(name, values_of<std::uint32_t>(values, valid), valid);
        } else if (type == "uint64") {
            table->add_uint64(name, values_of<std::uint64_t>(values, valid), valid);
        } else if (type == "int64") {
            table->add_int64(name, values_of<std::int64_t>(values, valid), valid);
        } else if (type == "double") {
            table->add_double(name, values_of<double>(values, valid), valid);
        } else if (type == "bool") {
            std::vector<std::uint8_t> bytes = values_of<std::uint8_t>(values, valid);
            table->add_bool(name, std::vector<bool>(bytes.begin(), bytes.end()), valid);
        } else if (type == "utf8" || type == "binary") {
            const bool utf8 = type == "utf8";
            ArrowStrings strings;
            std::size_t i = 0;
            for (py::handle v : values) {
                if (v.is_none() || (!valid.empty() && !valid.at(i))) {
                    strings.append_null();
                } else {
                    Py_ssize_t size = 0;
                    char* s = nullptr;
                    if (utf8) {
                        s = const_cast<char*>(PyUnicode_AsUTF8AndSize(v.ptr(), &size));
                    } else if (PyBytes_AsStringAndSize(v.ptr(), &s, &size) != 0) {
                        s = nullptr;
                    }
                    if (s == nullptr) throw py::error_already_set();
                    strings.append({s, static_cast<std::size_t>(size)});
                }
                ++i;
            }
            utf8 ? table->add_utf8(name, std::move(strings)) : table->add_binary(name, std::move(strings));
        } else {
            throw py::value_error("a column's type is uint32, uint64, int64, double, bool, utf8 or binary, not " +
                                  type);
        }
    }
    return export_table(table ? std::move(*table) : ArrowTable(0));
}

}  // namespace

py::object export_table(ArrowTable table) { return py::cast(TableObject(std::move(table.data_))); }

void bind_arrow_export(py::module_& m) {
    py::class_<TableObject>(m, "ArrowTable",
                            "A table of results exported through the Arrow C stream interface: "
                            "pyarrow.table(t), polars.from_arrow(t) and other Arrow consumers read it without a copy.")
        .def("__arrow_c_stream__", &TableObject::arrow_c_stream, py::arg("requested_schema") = py::none(),
             "A PyCapsule 'arrow_array_stream' of one record batch over the table's buffers.")
        .def("__len__", &TableObject::rows)
        .def_property_readonly("column_names", &TableObject::column_names)
        .def("__repr__", &TableObject::repr);
    m.def("_arrow_table", &arrow_table_from_columns, py::arg("columns"),
          "An ArrowTable from [(name, type, values[, valid])], type one of uint32, uint64, int64, double, bool, utf8, "
          "binary.");
}

}  // namespace vorn::python
