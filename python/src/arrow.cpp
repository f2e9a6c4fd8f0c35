// Reading Arrow columns in place: the consumer's side of the C data and C
// stream interfaces, over the PyCapsule protocol (arrow.h).
#include "arrow.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "bindings.h"

namespace vorn::python {

namespace {

enum Layout : std::uint8_t { OFFSETS32, OFFSETS64, VIEWS, FIXED };

struct Format {
    const char* code;
    const char* name;
    ArrowWant kind;
    Layout layout;
    bool utf8;
    ArrowNumber number;
};

constexpr Format FORMATS[] = {
    {"u", "string", ArrowWant::texts, OFFSETS32, true, ArrowNumber::int8},
    {"U", "large_string", ArrowWant::texts, OFFSETS64, true, ArrowNumber::int8},
    {"vu", "string_view", ArrowWant::texts, VIEWS, true, ArrowNumber::int8},
    {"z", "binary", ArrowWant::texts, OFFSETS32, false, ArrowNumber::int8},
    {"Z", "large_binary", ArrowWant::texts, OFFSETS64, false, ArrowNumber::int8},
    {"vz", "binary_view", ArrowWant::texts, VIEWS, false, ArrowNumber::int8},
    {"c", "int8", ArrowWant::numbers, FIXED, false, ArrowNumber::int8},
    {"C", "uint8", ArrowWant::numbers, FIXED, false, ArrowNumber::uint8},
    {"s", "int16", ArrowWant::numbers, FIXED, false, ArrowNumber::int16},
    {"S", "uint16", ArrowWant::numbers, FIXED, false, ArrowNumber::uint16},
    {"i", "int32", ArrowWant::numbers, FIXED, false, ArrowNumber::int32},
    {"I", "uint32", ArrowWant::numbers, FIXED, false, ArrowNumber::uint32},
    {"l", "int64", ArrowWant::numbers, FIXED, false, ArrowNumber::int64},
    {"L", "uint64", ArrowWant::numbers, FIXED, false, ArrowNumber::uint64},
    {"f", "float32", ArrowWant::numbers, FIXED, false, ArrowNumber::float32},
    {"g", "float64", ArrowWant::numbers, FIXED, false, ArrowNumber::float64},
};

const Format* find_format(std::string_view code) {
    for (const Format& f : FORMATS) {
        if (code == f.code) return &f;
    }
    return nullptr;
}

// What a refused format is, in the words of the libraries users know.
std::string describe_format(std::string_view code) {
    struct Name {
        std::string_view prefix;
        const char* name;
    };
    static constexpr Name NAMES[] = {
        {"n", "null"},        {"b", "bool"},
        {"e", "float16"},     {"w:", "fixed_size_binary"},
        {"d:", "decimal"},    {"td", "date"},
        {"tt", "time"},       {"ts", "timestamp"},
        {"tD", "duration"},   {"ti", "interval"},
        {"+l", "list"},       {"+L", "large_list"},
        {"+vl", "list_view"}, {"+w:", "fixed_size_list"},
        {"+s", "struct"},     {"+m", "map"},
        {"+u", "union"},      {"+r", "run_end_encoded"},
    };
    std::string quoted = "format '" + std::string(code) + "'";
    if (const Format* f = find_format(code)) return std::string(f->name) + " (" + quoted + ")";
    for (const Name& n : NAMES) {
        if (code.substr(0, n.prefix.size()) == n.prefix && (n.prefix.size() > 1 || code.size() == 1)) {
            return std::string(n.name) + " (" + quoted + ")";
        }
    }
    return quoted;
}

const char* accepted(ArrowWant want) {
    switch (want) {
        case ArrowWant::texts:
            return "strings or binary (string, large_string, string_view, binary, large_binary, binary_view)";
        case ArrowWant::numbers: return "numbers (int8 to uint64, float32 or float64)";
        default: return "strings, binary or numbers (int8 to uint64, float32 or float64)";
    }
}

// Values from buffers that the interface does not promise to align.
template <class T>
T load(const void* base, std::size_t index) noexcept {
    T v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(base) + index * sizeof(T), sizeof(T));
    return v;
}

bool bit(const std::uint8_t* bitmap, std::size_t i) noexcept { return (bitmap[i / 8] >> (i % 8) & 1) != 0; }

// A structure moved out of a capsule that `export_name` returned: the capsule
// keeps the shell, whose release it will find null, and the caller owns the rest.
template <class T>
T move_out(py::handle capsule, const char* name, const std::string& what, const char* export_name) {
    if (!PyCapsule_IsValid(capsule.ptr(), name)) {
        throw py::value_error(what + ": " + export_name + " gave " + type_name(capsule) + ", not a PyCapsule named '" +
                              name + "'");
    }
    auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule.ptr(), name));
    if (p->release == nullptr) throw py::value_error(what + ": " + export_name + " gave a released " + name);
    T moved = *p;
    p->release = nullptr;
    return moved;
}

template <class T>
void release(T& s) noexcept {
    if (s.release != nullptr) s.release(&s);
}

}  // namespace

std::size_t number_width(ArrowNumber type) noexcept {
    switch (type) {
        case ArrowNumber::int8:
        case ArrowNumber::uint8: return 1;
        case ArrowNumber::int16:
        case ArrowNumber::uint16: return 2;
        case ArrowNumber::int32:
        case ArrowNumber::uint32:
        case ArrowNumber::float32: return 4;
        default: return 8;
    }
}

ArrowChunk::~ArrowChunk() { release(array_); }

bool ArrowChunk::is_null(std::size_t i) const noexcept {
    return (validity_ != nullptr && !bit(validity_, start_ + i)) ||
           (outer_validity_ != nullptr && !bit(outer_validity_, outer_start_ + i));
}

std::string_view ArrowChunk::text(std::size_t i) const noexcept {
    std::size_t k = start_ + i;
    std::size_t begin = 0, length = 0;
    const std::uint8_t* base = data_;
    switch (layout_) {
        case OFFSETS32: {
            auto a = load<std::int32_t>(values_, k), b = load<std::int32_t>(values_, k + 1);
            begin = static_cast<std::size_t>(a);
            length = static_cast<std::size_t>(b - a);
            break;
        }
        case OFFSETS64: {
            auto a = load<std::int64_t>(values_, k), b = load<std::int64_t>(values_, k + 1);
            begin = static_cast<std::size_t>(a);
            length = static_cast<std::size_t>(b - a);
            break;
        }
        default: {
            // A view: its length, then the value itself when it fits in the
            // 12 bytes left, else a 4-byte prefix, a data buffer and an offset.
            const std::uint8_t* view = static_cast<const std::uint8_t*>(values_) + 16 * k;
            length = static_cast<std::size_t>(load<std::int32_t>(view, 0));
            if (length <= 12) return {reinterpret_cast<const char*>(view + 4), length};
            base = variadic_[load<std::int32_t>(view, 2)];
            begin = static_cast<std::size_t>(load<std::int32_t>(view, 3));
            break;
        }
    }
    if (length == 0) return {};
    return {reinterpret_cast<const char*>(base + begin), length};
}

const void* ArrowChunk::numbers() const noexcept {
    if (values_ == nullptr) return nullptr;
    return static_cast<const std::uint8_t*>(values_) + width_ * start_;
}

// What the column owns besides its arrays: the schema, and the stream or the
// one array not yet taken.
struct ArrowColumn::Source {
    ArrowSchema schema{};
    ArrowArrayStream stream{};
    ArrowArray single{};
    bool from_stream = false;
    bool ended = false;

    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() {
        release(single);
        release(stream);
        release(schema);
    }

    [[noreturn]] void stream_failed(int code, const std::string& what) {
        const char* message = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
        std::string text = what + ": the Arrow stream failed: " + (message != nullptr ? message : std::strerror(code));
        PyObject* args = Py_BuildValue("(is)", code, text.c_str());
        if (args != nullptr) {
            PyErr_SetObject(PyExc_OSError, args);
            Py_DECREF(args);
        }
        throw py::error_already_set();
    }
};

ArrowColumn::ArrowColumn() : source_(std::make_unique<Source>()) {}
ArrowColumn::ArrowColumn(ArrowColumn&&) noexcept = default;
ArrowColumn& ArrowColumn::operator=(ArrowColumn&&) noexcept = default;
ArrowColumn::~ArrowColumn() = default;

std::optional<ArrowColumn> ArrowColumn::open(py::handle object, std::string what, ArrowWant want) {
    bool has_array = py::hasattr(object, "__arrow_c_array__");
    if (!has_array && !py::hasattr(object, "__arrow_c_stream__")) return std::nullopt;
    // One array tells its length before it is read; a stream does not.
    const char* export_name = has_array ? "__arrow_c_array__()" : "__arrow_c_stream__()";
    py::object exported;
    try {
        exported = object.attr(has_array ? "__arrow_c_array__" : "__arrow_c_stream__")();
    } catch (py::error_already_set& e) {
        // An object that can export only with a module that is missing (pandas
        // without pyarrow) is read as the iterable it also is, as before.
        if (e.matches(PyExc_ImportError) && py::hasattr(object, "__iter__")) return std::nullopt;
        throw;
    }

    ArrowColumn column;
    column.what_ = std::move(what);
    Source& s = *column.source_;
    if (has_array) {
        if (!PyTuple_Check(exported.ptr()) || PyTuple_GET_SIZE(exported.ptr()) != 2) {
            throw py::value_error(column.what_ + ": __arrow_c_array__() gave " + type_name(exported) +
                                  ", not a pair of PyCapsules");
        }
        s.schema =
            move_out<ArrowSchema>(PyTuple_GET_ITEM(exported.ptr(), 0), "arrow_schema", column.what_, export_name);
        s.single = move_out<ArrowArray>(PyTuple_GET_ITEM(exported.ptr(), 1), "arrow_array", column.what_, export_name);
        if (s.single.length < 0) column.malformed("a negative length");
        column.known_size_ = static_cast<std::size_t>(s.single.length);
    } else {
        s.stream = move_out<ArrowArrayStream>(exported, "arrow_array_stream", column.what_, export_name);
        s.from_stream = true;
        if (s.stream.get_schema == nullptr || s.stream.get_next == nullptr) {
            throw py::value_error(column.what_ + ": the Arrow stream has no get_schema or get_next");
        }
        if (int rc = s.stream.get_schema(&s.stream, &s.schema); rc != 0) {
            s.schema = ArrowSchema{};  // nothing was handed over
            s.stream_failed(rc, column.what_);
        }
        if (s.schema.release == nullptr) {
            throw py::value_error(column.what_ + ": the Arrow stream gave a released schema");
        }
    }

    const ArrowSchema* leaf = &s.schema;
    const std::string& w = column.what_;
    if (leaf->format == nullptr) throw py::value_error(w + ": an Arrow schema without a format");
    if (std::string_view(leaf->format) == "+s" && leaf->dictionary == nullptr) {
        if (leaf->n_children != 1) {
            std::string names;
            for (std::int64_t i = 0; i < std::min<std::int64_t>(leaf->n_children, 5); ++i) {
                const char* n =
                    leaf->children != nullptr && leaf->children[i] != nullptr ? leaf->children[i]->name : nullptr;
                names += (i > 0 ? ", " : "") + std::string(n != nullptr ? n : "?");
            }
            if (leaf->n_children > 5) names += ", ...";
            throw py::type_error(w + " is an Arrow table of " + std::to_string(leaf->n_children) + " columns" +
                                 (names.empty() ? "" : " (" + names + ")") +
                                 "; give it one column, such as table['text']");
        }
        column.table_ = true;
        leaf = leaf->children != nullptr ? leaf->children[0] : nullptr;
        if (leaf == nullptr || leaf->format == nullptr) {
            throw py::value_error(w + ": an Arrow table without its column");
        }
    }
    if (leaf->dictionary != nullptr) {
        throw py::type_error(w + " is a dictionary-encoded Arrow column (indices " + describe_format(leaf->format) +
                             ", values " + describe_format(leaf->dictionary->format) +
                             "); decode it first, e.g. with pyarrow: column.cast(column.type.value_type)");
    }
    column.format_ = leaf->format;
    const Format* f = find_format(column.format_);
    if (want != ArrowWant::texts && column.format_.substr(0, 2) == "d:") {
        throw py::value_error(w + " is an Arrow column of " + describe_format(column.format_) +
                              ": decimals are wider than 64 bits or scaled, and no 64-bit integer or double "
                              "holds them exactly; cast the column to int64, uint64 or float64 first");
    }
    if (f == nullptr || (want != ArrowWant::either && f->kind != want)) {
        throw py::type_error(w + " is an Arrow column of " + describe_format(column.format_) + "; it takes " +
                             accepted(want));
    }
    column.utf8_ = f->utf8;
    column.number_ = f->number;
    column.layout_ = f->layout;
    return column;
}

ArrowWant ArrowColumn::kind() const noexcept { return layout_ == FIXED ? ArrowWant::numbers : ArrowWant::texts; }

void ArrowColumn::malformed(const std::string& why) const {
    throw py::value_error(what_ + ": Arrow array " + std::to_string(chunks_) + " is malformed: " + why);
}

std::shared_ptr<const ArrowChunk> ArrowColumn::next() {
    Source& s = *source_;
    std::shared_ptr<ArrowChunk> chunk(new ArrowChunk());
    if (!s.from_stream) {
        if (s.single.release == nullptr) return nullptr;
        chunk->array_ = std::exchange(s.single, ArrowArray{});
    } else {
        if (s.ended) return nullptr;
        if (int rc = s.stream.get_next(&s.stream, &chunk->array_); rc != 0) {
            chunk->array_ = ArrowArray{};  // nothing was handed over
            s.stream_failed(rc, what_);
        }
        if (chunk->array_.release == nullptr) {
            s.ended = true;
            return nullptr;
        }
    }
    inspect(*chunk);  // on error the chunk goes, releasing the array
    ++chunks_;
    return chunk;
}

void ArrowColumn::inspect(ArrowChunk& c) const {
    const ArrowArray& a = c.array_;
    if (a.length < 0 || a.offset < 0) malformed("a negative length or offset");
    c.size_ = static_cast<std::size_t>(a.length);
    c.layout_ = layout_;
    const ArrowArray* leaf = &a;
    std::size_t start = 0;
    if (table_) {
        if (a.n_children != 1 || a.children == nullptr || a.children[0] == nullptr) {
            malformed("a table of one column with " + std::to_string(a.n_children) + " children");
        }
        if (a.n_buffers != 1 || a.buffers == nullptr) malformed("a table's array with no validity buffer slot");
        leaf = a.children[0];
        if (leaf->length < 0 || leaf->offset < 0) malformed("a negative length or offset");
        if (static_cast<std::uint64_t>(leaf->length) < static_cast<std::uint64_t>(a.offset + a.length)) {
            malformed("its column is shorter than the table");
        }
        if (a.null_count != 0 && a.buffers[0] != nullptr) {
            c.outer_validity_ = static_cast<const std::uint8_t*>(a.buffers[0]);
            c.outer_start_ = static_cast<std::size_t>(a.offset);
        } else if (a.null_count > 0) {
            malformed("nulls and no validity bitmap");
        }
        start = static_cast<std::size_t>(a.offset);
    } else if (leaf->n_children != 0) {
        malformed("children in a column of " + format_);
    }
    start += static_cast<std::size_t>(leaf->offset);
    c.start_ = start;

    std::int64_t buffers = layout_ == FIXED ? 2 : 3;
    if (layout_ == VIEWS ? leaf->n_buffers < buffers : leaf->n_buffers != buffers) {
        malformed(std::to_string(leaf->n_buffers) + " buffers for " + format_);
    }
    if (leaf->buffers == nullptr) malformed("no buffers");
    if (leaf->null_count != 0 && leaf->buffers[0] != nullptr) {
        c.validity_ = static_cast<const std::uint8_t*>(leaf->buffers[0]);
    } else if (leaf->null_count > 0) {
        malformed("nulls and no validity bitmap");
    }
    c.values_ = leaf->buffers[1];
    std::size_t n = c.size_;
    if (c.values_ == nullptr && n > 0) malformed("no values buffer");

    switch (layout_) {
        case FIXED: c.width_ = static_cast<std::uint8_t>(number_width(number_)); break;
        case OFFSETS32:
        case OFFSETS64: {
            c.data_ = static_cast<const std::uint8_t*>(leaf->buffers[2]);
            if (n == 0) break;
            auto at = [&](std::size_t k) -> std::int64_t {
                return layout_ == OFFSETS32 ? load<std::int32_t>(c.values_, k) : load<std::int64_t>(c.values_, k);
            };
            std::int64_t prev = at(start);
            if (prev < 0) malformed("a negative offset");
            for (std::size_t k = start + 1; k <= start + n; ++k) {
                std::int64_t o = at(k);
                if (o < prev) malformed("offsets out of order at value " + std::to_string(k - start - 1));
                prev = o;
            }
            if (c.data_ == nullptr && prev > at(start)) malformed("no data buffer");
            break;
        }
        default: {
            auto variadic = static_cast<std::size_t>(leaf->n_buffers - 3);
            c.variadic_ = reinterpret_cast<const std::uint8_t* const*>(leaf->buffers + 2);
            const void* sizes = leaf->buffers[leaf->n_buffers - 1];
            if (variadic > 0 && sizes == nullptr) malformed("no sizes of its data buffers");
            for (std::size_t i = 0; i < n; ++i) {
                if (c.is_null(i)) continue;
                const std::uint8_t* view = static_cast<const std::uint8_t*>(c.values_) + 16 * (start + i);
                std::int32_t length = load<std::int32_t>(view, 0);
                if (length < 0) malformed("a negative length at value " + std::to_string(i));
                if (length <= 12) continue;
                std::int32_t buffer = load<std::int32_t>(view, 2), offset = load<std::int32_t>(view, 3);
                if (buffer < 0 || static_cast<std::size_t>(buffer) >= variadic || c.variadic_[buffer] == nullptr ||
                    offset < 0 ||
                    std::int64_t{offset} + length > load<std::int64_t>(sizes, static_cast<std::size_t>(buffer))) {
                    malformed("value " + std::to_string(i) + " lies outside its data buffers");
                }
            }
            break;
        }
    }
}

std::size_t ArrowTexts::take(std::vector<Text>& texts, std::size_t& bytes, Holder& holder,
                             std::vector<std::size_t>& nulls, std::size_t max_texts, std::size_t max_bytes) {
    if (!started_) {
        started_ = true;
        advance();
    }
    std::size_t added = 0;
    const ArrowChunk* kept = nullptr;
    while (!done_ && texts.size() < max_texts && bytes < max_bytes) {
        const ArrowChunk& c = *chunk_;
        if (kept != &c) {
            holder.keep_owner(chunk_);
            kept = &c;
        }
        std::size_t end = std::min(c.size(), at_ + (max_texts - texts.size()));
        for (; at_ < end && bytes < max_bytes; ++at_, ++taken_, ++added) {
            if (c.is_null(at_)) {
                nulls.push_back(taken_);
                texts.push_back(Text{});
                continue;
            }
            std::string_view t = c.text(at_);
            texts.push_back(Text{t.data(), t.size(), Width::utf8});
            bytes += t.size();
        }
        // Looking ahead at the end of an array keeps exhausted() exact.
        if (at_ == c.size()) advance();
    }
    return added;
}

void ArrowTexts::advance() {
    chunk_.reset();
    at_ = 0;
    while (!done_) {
        chunk_ = column_.next();
        if (!chunk_) {
            done_ = true;
        } else if (chunk_->size() > 0) {
            return;
        }
    }
}

namespace {

py::list text_list(ArrowColumn& column) {
    py::list out;
    while (std::shared_ptr<const ArrowChunk> c = column.next()) {
        for (std::size_t i = 0; i < c->size(); ++i) {
            if (c->is_null(i)) {
                out.append(py::none());
                continue;
            }
            std::string_view t = c->text(i);
            auto n = static_cast<Py_ssize_t>(t.size());
            PyObject* v = column.utf8() ? PyUnicode_DecodeUTF8(t.data(), n, "surrogateescape")
                                        : PyBytes_FromStringAndSize(t.data(), n);
            if (v == nullptr) throw py::error_already_set();
            out.append(py::reinterpret_steal<py::object>(v));
        }
    }
    return out;
}

template <class T>
py::array copy_numbers(ArrowColumn& column, std::vector<std::uint8_t>& valid, bool& any_null) {
    std::vector<T> values;
    if (column.known_size()) values.reserve(*column.known_size());
    while (std::shared_ptr<const ArrowChunk> c = column.next()) {
        const auto* p = static_cast<const std::uint8_t*>(c->numbers());
        for (std::size_t i = 0; i < c->size(); ++i) {
            bool null = c->is_null(i);
            any_null = any_null || null;
            valid.push_back(null ? 0 : 1);
            values.push_back(null ? T{} : load<T>(p, i));
        }
    }
    return py::array_t<T>(static_cast<py::ssize_t>(values.size()), values.data());
}

py::tuple number_array(ArrowColumn& column) {
    std::vector<std::uint8_t> valid;
    bool any_null = false;
    py::array values;
    switch (column.number_type()) {
        case ArrowNumber::int8: values = copy_numbers<std::int8_t>(column, valid, any_null); break;
        case ArrowNumber::uint8: values = copy_numbers<std::uint8_t>(column, valid, any_null); break;
        case ArrowNumber::int16: values = copy_numbers<std::int16_t>(column, valid, any_null); break;
        case ArrowNumber::uint16: values = copy_numbers<std::uint16_t>(column, valid, any_null); break;
        case ArrowNumber::int32: values = copy_numbers<std::int32_t>(column, valid, any_null); break;
        case ArrowNumber::uint32: values = copy_numbers<std::uint32_t>(column, valid, any_null); break;
        case ArrowNumber::int64: values = copy_numbers<std::int64_t>(column, valid, any_null); break;
        case ArrowNumber::uint64: values = copy_numbers<std::uint64_t>(column, valid, any_null); break;
        case ArrowNumber::float32: values = copy_numbers<float>(column, valid, any_null); break;
        case ArrowNumber::float64: values = copy_numbers<double>(column, valid, any_null); break;
    }
    if (!any_null) return py::make_tuple(values, py::none());
    py::array_t<bool> mask(static_cast<py::ssize_t>(valid.size()));
    std::copy(valid.begin(), valid.end(), mask.mutable_data());
    return py::make_tuple(values, mask);
}

}  // namespace

std::optional<py::list> arrow_text_list(py::handle object, const std::string& what) {
    std::optional<ArrowColumn> column = ArrowColumn::open(object, what, ArrowWant::texts);
    if (!column) return std::nullopt;
    return text_list(*column);
}

std::optional<py::tuple> arrow_number_array(py::handle object, const std::string& what) {
    std::optional<ArrowColumn> column = ArrowColumn::open(object, what, ArrowWant::numbers);
    if (!column) return std::nullopt;
    return number_array(*column);
}

std::optional<py::tuple> arrow_value_column(py::handle object, const std::string& what) {
    std::optional<ArrowColumn> column = ArrowColumn::open(object, what, ArrowWant::either);
    if (!column) return std::nullopt;
    if (column->kind() == ArrowWant::texts) return py::make_tuple("texts", text_list(*column));
    py::tuple numbers = number_array(*column);
    return py::make_tuple("numbers", numbers[0], numbers[1]);
}

namespace {

// A reader above as a binding, for which an object that is no Arrow column is a TypeError.
template <class Read>
auto required(Read read) {
    return [read](py::handle column, const std::string& what) -> py::object {
        if (auto values = read(column, what)) return *values;
        throw py::type_error(what + " is " + type_name(column) + ", not an Arrow column");
    };
}

}  // namespace

void bind_arrow(py::module_& m) {
    m.def("_arrow_texts", required(arrow_text_list), py::arg("column"), py::arg("what") = "texts",
          "The values of an Arrow column of strings (as str) or binary (as bytes), None for nulls.");
    m.def("_arrow_numbers", required(arrow_number_array), py::arg("column"), py::arg("what") = "values",
          "(values, valid) of a numeric Arrow column: a numpy array of its type, and a bool array of the "
          "values that are not null (None when none is).");
    m.def("_arrow_values", required(arrow_value_column), py::arg("column"), py::arg("what") = "ids",
          "An Arrow column of texts or numbers: ('texts', values) as _arrow_texts reads them, or "
          "('numbers', values, valid) as _arrow_numbers does.");
}

}  // namespace vorn::python
