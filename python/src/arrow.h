// Columns handed over through the Arrow C data interface, read in place.
//
// Python libraries that hold columnar data (pyarrow, polars, DuckDB, pandas
// on Arrow) export it as PyCapsules through __arrow_c_stream__ or
// __arrow_c_array__. ArrowColumn takes such an export over, as the consumer
// the interface describes: it moves the structures out of their capsules,
// owns what it moved, and calls each release callback exactly once, when the
// last reader of that array is gone. Texts are (pointer, length) views into
// the producer's buffers, taken with the GIL held and read afterwards on any
// thread without it; numbers are read where they are.
//
// Every array is checked when it is taken (buffer counts, offsets in order,
// views inside their data buffers), so that reading a value never leaves the
// buffers a well-formed producer gave; what the structures cannot tell, the
// size of an offset-addressed data buffer, is trusted.
#ifndef VORN_PYTHON_ARROW_H
#define VORN_PYTHON_ARROW_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "texts.h"

// The interface's structures, in the layout every implementation shares; the
// guards are the ones its users agree on, so that a header defining the same
// structures can come first.
extern "C" {
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};
#endif

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};
#endif
}

namespace vorn::python {

namespace py = pybind11;

// What a caller takes from a column: texts, numbers, or either (ids).
enum class ArrowWant : std::uint8_t { texts, numbers, either };

// The element types of numeric columns, by their format characters.
enum class ArrowNumber : std::uint8_t { int8, uint8, int16, uint16, int32, uint32, int64, uint64, float32, float64 };

// Bytes per value of a numeric column.
std::size_t number_width(ArrowNumber type) noexcept;

// One array of a column (a stream's batch, or the one array exported),
// checked when it was taken. Whoever holds it keeps the producer's buffers
// alive; the last holder releases the array, with the GIL held (Holder's rule).
class ArrowChunk {
public:
    ArrowChunk(const ArrowChunk&) = delete;
    ArrowChunk& operator=(const ArrowChunk&) = delete;
    ~ArrowChunk();

    std::size_t size() const noexcept { return size_; }
    bool is_null(std::size_t i) const noexcept;
    // A text column's value i (not null): its bytes, UTF-8 for string
    // formats, as the producer gave them (not checked).
    std::string_view text(std::size_t i) const noexcept;
    // A numeric column's values, `size()` of them, contiguous and native-endian.
    const void* numbers() const noexcept;

private:
    friend class ArrowColumn;
    ArrowChunk() = default;

    ArrowArray array_{};  // the array as moved from its producer; released on destruction
    std::size_t size_ = 0;
    // The index of this chunk's value 0 in the array of the values (array_
    // itself or, for a table, its one child).
    std::size_t start_ = 0;
    const std::uint8_t* validity_ = nullptr;        // the leaf's bitmap (null: no nulls), bit start_ + i
    const std::uint8_t* outer_validity_ = nullptr;  // a one-column table's row bitmap, bit outer_start_ + i
    std::size_t outer_start_ = 0;
    const void* values_ = nullptr;  // the leaf's offsets, views or numbers (from its index 0)
    const std::uint8_t* data_ = nullptr;
    const std::uint8_t* const* variadic_ = nullptr;  // a view column's data buffers
    std::uint8_t layout_ = 0;
    std::uint8_t width_ = 0;  // bytes per number
};

// A column exported through the PyCapsule protocol: one column of texts
// (string, large_string, string_view, binary, large_binary, binary_view) or
// numbers (int8 to uint64, float32, float64), or a table of one such column.
// Move-only; destroy it with the GIL held.
class ArrowColumn {
public:
    // With the GIL: the column `object` exports, or nullopt when it exports
    // none. `what` names the argument in errors ("texts", "keep", ...):
    // TypeError for a format other than `want` takes (dictionary-encoded
    // columns and tables of several columns included), ValueError for
    // decimals where numbers are wanted (wider than 64 bits, or scaled: no
    // double or 64-bit integer holds them exactly), for capsules that are
    // not the interface's, and whatever the export raised.
    static std::optional<ArrowColumn> open(py::handle object, std::string what, ArrowWant want);

    ArrowColumn(ArrowColumn&&) noexcept;
    ArrowColumn& operator=(ArrowColumn&&) noexcept;
    ~ArrowColumn();

    // The leaf's format string ("u", "vz", "l", ...).
    const std::string& format() const noexcept { return format_; }
    // For texts: whether the values are meant as UTF-8 (string formats) or
    // bytes (binary ones). For numbers: the element type.
    bool utf8() const noexcept { return utf8_; }
    ArrowNumber number_type() const noexcept { return number_; }
    // The count of values, when known before reading: one array was exported.
    std::optional<std::size_t> known_size() const noexcept { return known_size_; }
    // What the column holds: texts or numbers.
    ArrowWant kind() const noexcept;

    // With the GIL: the next array, null at the end. Throws OSError with the
    // stream's errno and message when the producer fails, ValueError when an
    // array is malformed.
    std::shared_ptr<const ArrowChunk> next();

private:
    struct Source;
    ArrowColumn();
    // Checks the array `chunk` holds and points its fields at the values.
    void inspect(ArrowChunk& chunk) const;
    [[noreturn]] void malformed(const std::string& why) const;

    std::unique_ptr<Source> source_;
    std::string what_;
    std::string format_;
    bool table_ = false;  // arrays are structs of one child
    bool utf8_ = false;
    ArrowNumber number_ = ArrowNumber::int8;
    std::uint8_t layout_ = 0;
    std::optional<std::size_t> known_size_;
    std::size_t chunks_ = 0;  // arrays taken, to name one in errors
};

// Texts from an Arrow column for signatures() and the other batch calls:
// Text views into its arrays, a batch at a time, with the GIL held.
class ArrowTexts {
public:
    explicit ArrowTexts(ArrowColumn column) : column_(std::move(column)) {}

    std::optional<std::size_t> known_size() const noexcept { return column_.known_size(); }
    // True once every text was taken.
    bool exhausted() const noexcept { return done_; }
    std::size_t taken() const noexcept { return taken_; }

    // Appends texts to `texts` until `max_texts` are there or their bytes
    // (added up in `bytes`) reach `max_bytes`, and keeps the arrays they
    // point into in `holder`. A null is appended as an empty text and its
    // index among all texts taken to `nulls`. Returns how many it appended.
    std::size_t take(std::vector<Text>& texts, std::size_t& bytes, Holder& holder, std::vector<std::size_t>& nulls,
                     std::size_t max_texts, std::size_t max_bytes);

private:
    // The next array with values, or done_.
    void advance();

    ArrowColumn column_;
    std::shared_ptr<const ArrowChunk> chunk_;
    std::size_t at_ = 0;  // next value of chunk_
    std::size_t taken_ = 0;
    bool started_ = false;
    bool done_ = false;
};

// With the GIL: every value of an Arrow column of texts as Python objects,
// str (undecodable bytes as surrogates) for string formats, bytes for binary
// ones, None for nulls; nullopt when `object` exports no column.
std::optional<py::list> arrow_text_list(py::handle object, const std::string& what);

// With the GIL: every value of a numeric Arrow column in a numpy array of its
// own type, and a bool array of which are valid (None when all are); nullopt
// when `object` exports no column.
std::optional<py::tuple> arrow_number_array(py::handle object, const std::string& what);

// With the GIL: the values of an Arrow column of texts or numbers, as the two
// above read them: ("texts", list) or ("numbers", array, valid); nullopt when
// `object` exports no column. For ids, which may be either.
std::optional<py::tuple> arrow_value_column(py::handle object, const std::string& what);

}  // namespace vorn::python

#endif
