// _fingerprint_lines(): one block of JSON Lines read and fingerprinted in one
// call, with the GIL released for the parsing and the fingerprints (kept for
// a few lines, gil.h), for the input tasks of the Dask search. The lines are
// read by the JSON reader of vorn-text dedup --jsonl and fingerprinted as
// signatures() does, so that the documents searched and skipped are the
// program's.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings.h"
#include "gil.h"
#include "vorn/dedup/io/hash.h"
#include "vorn/dedup/io/json.h"
#include "texts.h"
#include "vorn_text.hpp"

namespace vorn::python {

namespace {

namespace json = vorn::dedup::json;
using Kind = json::Value::Kind;
using vorn::text::signature_lanes;

// The members a line is searched by, and their names as Python writes them
// (repr) for the reasons a document is skipped.
struct Fields {
    std::string id, text, keep;  // keep empty: no rank member
    std::string id_repr, text_repr, keep_repr;
};

// What one line that is not blank gave: its id member, and why it is
// skipped (empty when it is searched).
struct Line {
    Kind id_kind = Kind::null;  // null also when there is no id
    bool id_true = false;
    std::string id;  // a string's bytes, or a number's literal
    std::string why;
};

// The type json.loads gives a value of this kind, for the reasons.
std::string python_type(const json::Value& v) {
    switch (v.kind) {
        case Kind::null: return "NoneType";
        case Kind::boolean: return "bool";
        case Kind::string: return "str";
        case Kind::array: return "list";
        case Kind::object: return "dict";
        case Kind::number: break;
    }
    if (v.text.empty()) return "number";  // a bare value's literal is not kept
    return v.text.find_first_of(".eE") == std::string::npos ? "int" : "float";
}

bool missing(const json::Value* v) { return v == nullptr || v->kind == Kind::null; }

// A string id's 128-bit hash, keyed by the run's salt as the program keys
// its ids, so that the search for repeated ids needs no hash in Python.
void id_hash(std::string_view bytes, std::uint64_t salt, std::uint64_t* out) {
    const std::uint64_t key[2] = {vorn::dedup::mix64(salt ^ 0x9e3779b97f4a7c15u),
                                  vorn::dedup::mix64(salt ^ 0xc2b2ae3d27d4eb4fu)};
    vorn::dedup::keyed_hash(bytes, key, out);
}

// The block's columns, filled without the GIL.
struct Block {
    std::uint64_t salt = 0;
    bool segment = false;  // each text segmented first, as --segment does
    std::vector<Line> lines;
    std::vector<std::uint64_t> id_hashes;  // two words a line: a string id's hash, or zeros
    std::vector<std::uint64_t> lanes;
    std::vector<std::uint32_t> shingles;
    std::vector<std::uint64_t> lengths;
    std::vector<double> ranks;
    std::string scratch;
    std::uint64_t empty[signature_lanes] = {};  // the row of a skipped document: that of no text
    std::uint32_t empty_shingles = 0;
    std::uint64_t empty_length = 0;

    void add(const Text& t, Line& line, const std::string& text_repr) {
        const std::size_t i = shingles.size();
        lanes.resize(lanes.size() + signature_lanes);
        shingles.push_back(0);
        lengths.push_back(0);
        std::uint32_t words = 0;
        if (line.why.empty()) {
            Stream s;
            if (Fault f = fingerprint_text(t, scratch, s, segment)) {
                line.why = text_repr + " " + describe(f);
            } else {
                read_stream(s, &lanes[i * signature_lanes], words, shingles[i], lengths[i]);
                return;
            }
        }
        std::copy(std::begin(empty), std::end(empty), &lanes[i * signature_lanes]);
        shingles[i] = empty_shingles;
        lengths[i] = empty_length;
    }
};

void read_line(std::string_view in, const Fields& f, Block& b) {
    Line line;
    double rank = 0;
    Text text;
    std::string error;
    auto v = f.keep.empty() || f.keep == f.id || f.keep == f.text
                 ? json::parse_members(in, {f.id, f.text}, 0, error)
                 : json::parse_members(in, {f.id, f.text, f.keep}, 0, error);
    if (!v) {
        line.why = "not JSON: " + error;
    } else if (v->kind != Kind::object) {
        line.why = "not an object but " + python_type(*v);
    } else {
        const json::Value* id = v->find(f.id);
        const json::Value* t = v->find(f.text);
        const json::Value* r = f.keep.empty() ? nullptr : v->find(f.keep);
        if (id != nullptr) {
            line.id_kind = id->kind;
            line.id_true = id->boolean;
            line.id = id->text;
        }
        if (missing(id)) {
            line.why = "no " + f.id_repr;
        } else if (id->kind != Kind::string && id->kind != Kind::number) {
            line.why = f.id_repr + " is not a string or a number";  // as vorn-text dedup
        } else if (missing(t)) {
            line.why = "no " + f.text_repr;
        } else if (t->kind != Kind::string) {
            line.why = f.text_repr + " is " + python_type(*t) + ", not text";
        } else if (!f.keep.empty() && missing(r)) {
            rank = -std::numeric_limits<double>::infinity();  // below every document with a value
        } else if (!f.keep.empty() && r->kind != Kind::number) {
            line.why = f.keep_repr + " is not a number (keep=" + f.keep_repr + ")";
        } else if (!f.keep.empty()) {
            rank = std::strtod(r->text.c_str(), nullptr);
        }
        if (line.why.empty()) text = Text{t->text.data(), t->text.size(), Width::utf8};
    }
    b.ranks.push_back(rank);
    b.id_hashes.resize(b.id_hashes.size() + 2);
    if (line.id_kind == Kind::string) id_hash(line.id, b.salt, &b.id_hashes[b.id_hashes.size() - 2]);
    b.add(text, line, f.text_repr);
    b.lines.push_back(std::move(line));
}

void read_block(std::string_view block, const Fields& f, Block& b) {
    {
        Stream s;
        std::uint32_t words = 0;
        fingerprint_text(Text{}, b.scratch, s);  // no text is always well-formed
        read_stream(s, b.empty, words, b.empty_shingles, b.empty_length);
    }
    std::vector<std::string_view> lines;
    while (!block.empty()) {
        const std::size_t end = block.find('\n');
        std::string_view line = block.substr(0, end);
        block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
        // Blank as vorn-text dedup --jsonl has it: spaces, tabs and carriage returns.
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) lines.push_back(line);
    }
    // Room for every document at once: growing 1 KiB rows by doubling costs
    // more than the parsing (and blank lines take none).
    b.lines.reserve(lines.size());
    b.lanes.reserve(lines.size() * signature_lanes);
    b.shingles.reserve(lines.size());
    b.lengths.reserve(lines.size());
    b.ranks.reserve(lines.size());
    b.id_hashes.reserve(2 * lines.size());
    for (std::string_view line : lines) read_line(line, f, b);
}

// A line's id as json.loads gives it, or nothing (with no Python error set)
// when it cannot be made.
py::object id_object(const Line& line) {
    PyObject* p = nullptr;
    switch (line.id_kind) {
        case Kind::string:
            // Bytes that are not UTF-8 become lone surrogates, as the block
            // decoded with surrogateescape gives them.
            p = PyUnicode_DecodeUTF8(line.id.data(), static_cast<Py_ssize_t>(line.id.size()), "surrogateescape");
            break;
        case Kind::number:
            if (line.id.find_first_of(".eE") == std::string::npos) {
                p = PyLong_FromString(line.id.c_str(), nullptr, 10);  // every digit, as int() keeps them
            } else {
                py::str literal(line.id);
                p = PyFloat_FromString(literal.ptr());  // rounded as float() rounds
            }
            break;
        case Kind::boolean: return py::bool_(line.id_true);
        default: return py::none();
    }
    if (p == nullptr) {
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(p);
}

template <class T>
py::array_t<T> to_numpy(std::vector<T>& v, std::vector<py::ssize_t> shape) {
    auto owned = std::make_unique<std::vector<T>>(std::move(v));
    T* data = owned->data();
    py::capsule owner(owned.get(), [](void* p) { delete static_cast<std::vector<T>*>(p); });
    static_cast<void>(owned.release());  // the capsule owns the vector now
    return py::array_t<T>(std::move(shape), data, owner);
}

py::tuple fingerprint_lines(const py::bytes& block, const py::str& id, const py::str& text, const py::object& keep,
                            std::uint64_t salt, bool segment) {
    Fields f;
    f.id = std::string(id);
    f.text = std::string(text);
    f.id_repr = std::string(py::repr(id));
    f.text_repr = std::string(py::repr(text));
    if (!keep.is_none()) {
        f.keep = std::string(py::str(keep));
        f.keep_repr = std::string(py::repr(keep));
    }
    std::string_view data(PyBytes_AS_STRING(block.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(block.ptr())));
    Block b;
    b.salt = salt;
    b.segment = segment;
    {
        ReleaseGil nogil(worth_releasing(data.size() * FINGERPRINT_NS_PER_BYTE));
        read_block(data, f, b);
    }
    const std::size_t n = b.lines.size();
    py::list ids(n);
    py::list skipped;
    for (std::size_t i = 0; i < n; ++i) {
        Line& line = b.lines[i];
        py::object value = id_object(line);
        if (!value) {
            value = py::none();
            if (line.why.empty()) line.why = f.id_repr + " is a number Python cannot convert";
        }
        ids[i] = std::move(value);
        if (!line.why.empty()) skipped.append(py::make_tuple(i, line.why));
    }
    auto rows = static_cast<py::ssize_t>(n);
    return py::make_tuple(ids, to_numpy(b.lanes, {rows, static_cast<py::ssize_t>(signature_lanes)}),
                          to_numpy(b.shingles, {rows}), to_numpy(b.lengths, {rows}), to_numpy(b.ranks, {rows}), skipped,
                          to_numpy(b.id_hashes, {rows, 2}));
}

}  // namespace

void bind_lines(py::module_& m) {
    m.def("_fingerprint_lines", &fingerprint_lines, py::arg("block"), py::arg("id"), py::arg("text"),
          py::arg("keep") = py::none(), py::arg("salt") = 0, py::arg("segment") = false,
          "One block of JSON Lines fingerprinted as vorn-text dedup --jsonl reads it: returns (ids, signatures, "
          "shingles, canonical text lengths, ranks, [(place, why skipped)], string ids' 128-bit hashes keyed by "
          "salt, zeros for other ids).");
}

}  // namespace vorn::python
