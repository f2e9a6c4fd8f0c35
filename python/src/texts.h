// Texts as the library reads them. A Text is taken from a Python object with
// the GIL held and read afterwards without it, on any thread: it points only
// into memory that cannot change while its Holder lives.
#ifndef VORN_PYTHON_TEXTS_H
#define VORN_PYTHON_TEXTS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace vorn::python {

namespace py = pybind11;

// UTF-8 bytes, or the code points of a str in one of CPython's three widths.
enum class Width : std::uint8_t { utf8, ucs1, ucs2, ucs4 };

struct Text {
    const void* data = nullptr;
    std::size_t length = 0;  // bytes for utf8, code points otherwise
    Width width = Width::utf8;
};

// The bytes a Text spans: the measure of the work of fingerprinting it.
inline std::size_t work_of(const Text& t) noexcept {
    switch (t.width) {
        case Width::ucs2: return 2 * t.length;
        case Width::ucs4: return 4 * t.length;
        default: return t.length;
    }
}

// Keeps alive what Texts point into: references to the objects (bytes and str
// are immutable, so they are read in place), copies of every other buffer,
// which another thread or process could change while the library reads it,
// and the Arrow arrays read in place (their producers do not change them).
// Destroy it with the GIL held.
class Holder {
public:
    void keep(py::handle object) { refs_.push_back(py::reinterpret_borrow<py::object>(object)); }
    // Another owner of memory that Texts point into (an Arrow array).
    void keep_owner(std::shared_ptr<const void> owner) { owners_.push_back(std::move(owner)); }
    char* copy_space(std::size_t size);
    void clear() {
        refs_.clear();
        copies_.clear();
        owners_.clear();
    }

private:
    std::vector<py::object> refs_;
    std::vector<std::unique_ptr<char[]>> copies_;
    std::vector<std::shared_ptr<const void>> owners_;
};

// With the GIL held: the text held by `object` (a str or any bytes-like
// object), or nothing when it is neither. Throws what reading a buffer raised.
// `referenced`: something else keeps the object alive meanwhile (the tuple or
// list snapshot it came from), so the holder needs no reference of its own.
std::optional<Text> text_of(py::handle object, Holder& holder, bool referenced = false);

// The short name of an object's type, for error messages.
std::string type_name(py::handle object);

// Asks for the 2 MiB pages of [p, p + size) to be huge pages, where the
// system gives them on request. For large results written by several
// threads: a page fault for every 4 KiB, serialised in the kernel, costs
// them more than their work.
void advise_huge_pages(void* p, std::size_t size) noexcept;

// Why a text could not be fingerprinted.
struct Fault {
    enum Kind : std::uint8_t { none, malformed, surrogate } kind = none;
    std::size_t offset = 0;        // byte (malformed) or character (surrogate)
    std::uint32_t code_point = 0;  // the surrogate
    const char* reason = nullptr;  // for malformed UTF-8, when the scan found the spot
    explicit operator bool() const noexcept { return kind != none; }
};

// "not well-formed UTF-8 at byte offset 3 (invalid start byte)", for ValueError.
std::string describe(const Fault& fault);

// The library's stream for one text: owns it until destroyed.
class Stream {
public:
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// A stream's row of signatures(): its lanes (signature_lanes of them), word
// and shingle counts and canonical text's length in bytes.
void read_stream(const Stream& s, std::uint64_t* lanes, std::uint32_t& words, std::uint32_t& shingles,
                 std::uint64_t& length);

// Without the GIL: fingerprints a text into `out`, encoding a str into
// `scratch` first; with `segment`, the text segmented (vorn::text::segment)
// as the engine's option does it. Only allocation failures throw.
Fault fingerprint_text(const Text& text, std::string& scratch, Stream& out, bool segment = false);

// The first malformed sequence of a byte string, in the terms of Python's own
// UTF-8 decoder, or a Fault of kind none when there is none.
Fault find_malformed(const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace vorn::python

#endif
