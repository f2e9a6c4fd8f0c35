// Fingerprint, fingerprint() and similarity().
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "bindings.h"
#include "gil.h"
#include "texts.h"
#include "vorn/dedup/corpus/documents.h"
#include "vorn_text.hpp"

namespace vorn::python {

namespace {

using vorn::text::signature_lanes;
using vorn::text::stream_overhead;

// A new bytes object; MemoryError when there is no room.
py::bytes new_bytes(const void* data, std::size_t size) {
    PyObject* b = PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size));
    if (b == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

std::pair<const std::uint8_t*, std::size_t> bytes_view(const py::bytes& b) {
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b.ptr())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// One text's fingerprint, holding its canonical stream as an immutable bytes
// object and the lanes parsed once, aligned, for numpy and the library.
class Fingerprint {
public:
    // `stream` must have passed check_stream.
    explicit Fingerprint(py::bytes stream) : stream_(std::move(stream)) {
        auto [data, size] = bytes_view(stream_);
        vorn::text::StreamView view(data, size);
        words_ = view.word_count();
        shingles_ = view.shingle_count();
        lanes_ = view.signature();
    }

    const py::bytes& stream() const noexcept { return stream_; }
    std::uint32_t words() const noexcept { return words_; }
    std::uint32_t shingles() const noexcept { return shingles_; }
    const vorn::text::Signature& lanes() const noexcept { return lanes_; }
    py::str canonical_text() const {
        auto [data, size] = bytes_view(stream_);
        // Checked well-formed when the fingerprint was made.
        PyObject* s = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data) + 8,
                                           static_cast<Py_ssize_t>(size - stream_overhead), "strict");
        if (s == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(s);
    }

private:
    py::bytes stream_;
    std::uint32_t words_ = 0;
    std::uint32_t shingles_ = 0;
    vorn::text::Signature lanes_{};
};

// The Fingerprint an object holds, or null when it is none. Python can make
// an instance without its value (Fingerprint.__new__ alone, with storage
// pybind11 leaves uninitialised): that is refused here, never read.
const Fingerprint* fingerprint_in(py::handle object) {
    if (!py::isinstance<Fingerprint>(object)) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(object.ptr());
    py::detail::value_and_holder v = inst->get_value_and_holder(py::detail::get_type_info(typeid(Fingerprint)), false);
    if (!v || !v.holder_constructed()) return nullptr;
    return v.value_ptr<Fingerprint>();
}

// `self` of a method: a Fingerprint that was made.
const Fingerprint& self_of(py::handle self) {
    const Fingerprint* f = fingerprint_in(self);
    if (f == nullptr) {
        throw py::type_error("not a Fingerprint made by vorntext.fingerprint() or Fingerprint.from_stream()");
    }
    return *f;
}

// What the library's streams always are: the counts, a canonical text of
// well-formed UTF-8 ending in a line feed, and the lanes.
void check_stream(const py::bytes& stream) {
    auto [data, size] = bytes_view(stream);
    if (size <= stream_overhead) {
        throw py::value_error("a canonical stream holds at least " + std::to_string(stream_overhead + 1) +
                              " bytes, this one " + std::to_string(size));
    }
    const std::uint8_t* text = data + 8;
    std::size_t text_size = size - stream_overhead;
    if (text[text_size - 1] != '\n') {
        throw py::value_error("the canonical text of a stream ends with a line feed, this one with byte " +
                              std::to_string(text[text_size - 1]));
    }
    if (Fault f = find_malformed(text, text_size)) {
        throw py::value_error("the canonical text of a stream is not well-formed UTF-8 at stream byte offset " +
                              std::to_string(8 + f.offset) + " (" + f.reason + ")");
    }
}

Fingerprint from_stream(py::handle source) {
    py::bytes stream;
    if (PyBytes_CheckExact(source.ptr())) {
        stream = py::reinterpret_borrow<py::bytes>(source);
    } else if (!PyUnicode_Check(source.ptr()) && PyObject_CheckBuffer(source.ptr())) {
        Holder holder;
        std::optional<Text> t = text_of(source, holder);
        stream = new_bytes(t->data, t->length);
    } else {
        throw py::type_error("a canonical stream is a bytes-like object, not " + type_name(source));
    }
    check_stream(stream);
    return Fingerprint(std::move(stream));
}

Fingerprint fingerprint(py::handle text, bool segment) {
    Holder holder;
    std::optional<Text> t = text_of(text, holder);
    if (!t) throw py::type_error("fingerprint() takes a str or a bytes-like object, not " + type_name(text));
    Stream stream;
    Fault fault;
    {
        ReleaseGil nogil(worth_releasing(work_of(*t) * FINGERPRINT_NS_PER_BYTE));
        std::string scratch;
        fault = fingerprint_text(*t, scratch, stream, segment);
    }
    if (fault) throw py::value_error("text " + describe(fault));
    return Fingerprint(new_bytes(stream.data, stream.size));
}

// The lanes of a Fingerprint, or of an array of 64-bit integers (signed ones
// are read as the same bits), as the library's jaccard function takes them.
struct Lanes {
    const std::uint64_t* data;
    std::size_t size;
    py::object keep;  // a converted array
};

Lanes lanes_of(py::handle x, const char* name) {
    if (py::isinstance<Fingerprint>(x)) {
        const auto& f = self_of(x);
        return {f.lanes().data(), f.lanes().size(), {}};
    }
    py::array a = py::array::ensure(x);
    if (!a || (a.dtype().kind() != 'u' && a.dtype().kind() != 'i') || a.itemsize() != 8) {
        std::string got = a ? "an array of " + std::string(py::str(a.dtype())) : type_name(x);
        throw py::type_error(std::string(name) + ": a signature is a Fingerprint or an array of 64-bit integers, not " +
                             got);
    }
    if (a.ndim() != 1) {
        throw py::value_error(std::string(name) + ": a signature array has one dimension, this one " +
                              std::to_string(a.ndim()));
    }
    auto lanes = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!lanes) throw py::error_already_set();
    return {lanes.data(), static_cast<std::size_t>(lanes.size()), lanes};
}

double similarity(py::handle a, py::handle b) {
    Lanes la = lanes_of(a, "a");
    Lanes lb = lanes_of(b, "b");
    double out = 0;
    // Cannot fail: the pointers are valid for their lengths and out is not null.
    (void)vorn_text_jaccard(la.data, la.size, lb.data, lb.size, &out);
    return out;
}

}  // namespace

void bind_fingerprint(py::module_& m) {
    py::class_<Fingerprint> cls(m, "Fingerprint",
                                R"(The fingerprint of one text, made by fingerprint() or read back with
Fingerprint.from_stream(). Immutable, hashable, comparable and picklable.

It holds the canonical stream the library returned: the word and shingle
counts, the canonical text (NFC, full lower case, trailing white space
removed, one line feed added) and the 128 signature lanes.)");
    // Every method reads `self` through self_of().
    cls.def_property_readonly(
           "words", [](py::handle self) { return self_of(self).words(); },
           "Words of the canonical text (the count modulo 2**32, as the stream stores it).")
        .def_property_readonly(
            "shingles", [](py::handle self) { return self_of(self).shingles(); },
            "Shingles hashed into the signature (modulo 2**32): three-word windows, or one "
            "window of all words when there are fewer than three.")
        .def_property_readonly(
            "canonical_text", [](py::handle self) { return self_of(self).canonical_text(); },
            "The canonical text, ending in its one line feed.")
        .def_property_readonly(
            "signature",
            [](py::handle self) {
                const auto& f = self_of(self);
                py::array_t<std::uint64_t> a(static_cast<py::ssize_t>(signature_lanes), f.lanes().data(), self);
                a.attr("setflags")(py::arg("write") = false);
                return a;
            },
            "The 128 signature lanes: a read-only numpy array of uint64, a view into this fingerprint.")
        .def_property_readonly(
            "stream", [](py::handle self) { return self_of(self).stream(); },
            "The canonical stream, as the library's C function returns it: the bytes to store "
            "or send. Fingerprint.from_stream() reads it back.")
        .def_static("from_stream", &from_stream, py::arg("stream"),
                    R"(Reads a canonical stream (bytes or any bytes-like object), such as one stored earlier.

Raises ValueError when the bytes cannot be a stream: shorter than 1033 bytes,
or a canonical text that is not well-formed UTF-8 or does not end in a line
feed; TypeError for a str or another object that is not bytes-like.)")
        .def(
            "__eq__",
            [](py::handle self, py::handle other) -> py::object {
                const Fingerprint* o = fingerprint_in(other);
                if (o == nullptr) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                return py::bool_(self_of(self).stream().equal(o->stream()));
            },
            py::is_operator())
        .def("__hash__", [](py::handle self) { return py::hash(self_of(self).stream()); })
        .def("__repr__", [](py::handle object) {
            const Fingerprint& self = self_of(object);
            py::str text = self.canonical_text();
            constexpr py::ssize_t shown = 40;
            std::string more = py::len(text) > shown ? "..." : "";
            if (!more.empty()) text = py::str(text[py::slice(0, shown, 1)]);
            return "<vorntext.Fingerprint words=" + std::to_string(self.words()) +
                   " shingles=" + std::to_string(self.shingles()) + " canonical_text=" + std::string(py::repr(text)) +
                   more + ">";
        });
    // Pickles and reprs name the public package, not this extension. Pickles
    // hold the canonical stream: vorntext/__init__.py gives the class its
    // __reduce__, since no function of this module pickles by reference.
    cls.attr("__module__") = "vorntext";

    m.def("fingerprint", &fingerprint, py::arg("text"), py::kw_only(), py::arg("segment").noconvert() = false,
          R"(Fingerprints one text: a str, or bytes or any bytes-like object holding UTF-8.

Returns a Fingerprint with the library's own bytes. With segment=True the
text first goes through the segment transform (one space between the
characters of scripts written without spaces, such as Chinese, Japanese and
Thai, so that each is a word; spaced text is unchanged), as vorn-text's
--segment does: such a Fingerprint compares only with others made so, and
its canonical_text is that of the segmented text. Raises ValueError for
bytes that are not well-formed UTF-8 (naming the byte offset of the first
malformed sequence) and for a str holding a lone surrogate (naming its
character offset); TypeError for anything else. The GIL is released while the
library works on a text of 8 KiB or more; a shorter one takes less time than
getting the GIL back would beside a busy Python thread. bytes and str are
read in place; other bytes-like objects are copied first, since they could
change while the library reads them.)");
    m.attr("SEGMENT_VERSION") = vorn::dedup::segment_version();
    m.def("similarity", &similarity, py::arg("a"), py::arg("b"),
          R"(The fraction of agreeing signature lanes: the estimated Jaccard similarity
of the two texts' shingle sets, from 0.0 to 1.0.

Each argument is a Fingerprint or a signature: a one-dimensional array (or
sequence) of 64-bit integers, such as Fingerprint.signature or a row of
signatures().signatures; signed integers are read as the same 64 bits. Two
signatures of different lengths compare on the first min(len(a), len(b))
lanes; 1.0 when that is 0.)");
}

}  // namespace vorn::python
