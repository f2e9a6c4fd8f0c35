#include "texts.h"

#include <sys/mman.h>

#include <bit>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "vorn/dedup/corpus/documents.h"
#include "vorn_text.h"
#include "vorn_text.hpp"

namespace vorn::python {

char* Holder::copy_space(std::size_t size) {
    copies_.push_back(std::make_unique_for_overwrite<char[]>(size));
    return copies_.back().get();
}

std::optional<Text> text_of(py::handle object, Holder& holder, bool referenced) {
    PyObject* p = object.ptr();
    if (PyUnicode_Check(p)) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(p) != 0) throw py::error_already_set();
#endif
        if (!referenced) holder.keep(object);
        Text text{PyUnicode_DATA(p), static_cast<std::size_t>(PyUnicode_GET_LENGTH(p)), Width::utf8};
        if (!PyUnicode_IS_ASCII(p)) {
            switch (PyUnicode_KIND(p)) {
                case PyUnicode_1BYTE_KIND: text.width = Width::ucs1; break;
                case PyUnicode_2BYTE_KIND: text.width = Width::ucs2; break;
                default: text.width = Width::ucs4; break;
            }
        }
        return text;
    }
    if (PyBytes_Check(p)) {
        if (!referenced) holder.keep(object);
        return Text{PyBytes_AS_STRING(p), static_cast<std::size_t>(PyBytes_GET_SIZE(p)), Width::utf8};
    }
    if (PyObject_CheckBuffer(p)) {
        Py_buffer view;
        if (PyObject_GetBuffer(p, &view, PyBUF_FULL_RO) != 0) throw py::error_already_set();
        struct Release {
            Py_buffer* v;
            ~Release() { PyBuffer_Release(v); }
        } release{&view};
        auto size = static_cast<std::size_t>(view.len);
        char* copy = holder.copy_space(size);
        if (PyBuffer_ToContiguous(copy, &view, view.len, 'C') != 0) throw py::error_already_set();
        return Text{copy, size, Width::utf8};
    }
    return std::nullopt;
}

void advise_huge_pages(void* p, std::size_t size) noexcept {
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t begin = (at + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (at + size) & ~(huge - 1);
    // Only advice: where it is refused, the pages are ordinary ones.
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::string type_name(py::handle object) { return Py_TYPE(object.ptr())->tp_name; }

std::string describe(const Fault& fault) {
    char buf[160];
    if (fault.kind == Fault::surrogate) {
        std::snprintf(buf, sizeof buf,
                      "holds the lone surrogate U+%04X at character offset %zu, which UTF-8 cannot encode",
                      static_cast<unsigned>(fault.code_point), fault.offset);
    } else if (fault.reason != nullptr) {
        std::snprintf(buf, sizeof buf, "is not well-formed UTF-8 at byte offset %zu (%s)", fault.offset, fault.reason);
    } else {
        std::snprintf(buf, sizeof buf, "is not well-formed UTF-8");
    }
    return buf;
}

Stream::~Stream() { vorn_text_free(data, size); }

void read_stream(const Stream& s, std::uint64_t* lanes, std::uint32_t& words, std::uint32_t& shingles,
                 std::uint64_t& length) {
    using vorn::text::signature_lanes;
    vorn::text::StreamView view(s.data, s.size);
    words = view.word_count();
    shingles = view.shingle_count();
    length = view.canonical_text().size();
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(lanes, s.data + s.size - 8 * signature_lanes, 8 * signature_lanes);
    } else {
        for (std::size_t k = 0; k < signature_lanes; ++k) lanes[k] = view.lane(k);
    }
}

namespace {

// Exact size first, so a long text needs no more than its own UTF-8 length.
template <class Unit>
Fault encode_utf8(const Unit* units, std::size_t n, std::string& out) {
    std::size_t bytes = n;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t c = units[i];
        if (c < 0x80) continue;
        if constexpr (sizeof(Unit) > 1) {
            if (c >= 0xD800 && c <= 0xDFFF) {
                Fault f;
                f.kind = Fault::surrogate;
                f.offset = i;
                f.code_point = c;
                return f;
            }
        }
        bytes += c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    }
    out.resize(bytes);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t c = units[i];
        if (c < 0x80) {
            *o++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            *o++ = static_cast<unsigned char>(0xC0 | c >> 6);
            *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *o++ = static_cast<unsigned char>(0xE0 | c >> 12);
            *o++ = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            *o++ = static_cast<unsigned char>(0xF0 | c >> 18);
            *o++ = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    return {};
}

}  // namespace

Fault fingerprint_text(const Text& text, std::string& scratch, Stream& out, bool segment) {
    const auto* bytes = static_cast<const std::uint8_t*>(text.data);
    std::size_t size = text.length;
    if (text.width != Width::utf8) {
        Fault f;
        switch (text.width) {
            case Width::ucs1: f = encode_utf8(static_cast<const Py_UCS1*>(text.data), text.length, scratch); break;
            case Width::ucs2: f = encode_utf8(static_cast<const Py_UCS2*>(text.data), text.length, scratch); break;
            default: f = encode_utf8(static_cast<const Py_UCS4*>(text.data), text.length, scratch); break;
        }
        if (f) return f;
        bytes = reinterpret_cast<const std::uint8_t*>(scratch.data());
        size = scratch.size();
    }
    // A text that segment leaves as it is (every spaced one) is not copied;
    // one that is not UTF-8 is left for the library to refuse.
    std::string segmented;
    if (segment && vorn::dedup::segment_text({reinterpret_cast<const char*>(bytes), size}, segmented)) {
        bytes = reinterpret_cast<const std::uint8_t*>(segmented.data());
        size = segmented.size();
    }
    std::int32_t status = vorn_text_fingerprint(bytes, size, &out.data, &out.size);
    if (status == VORN_TEXT_OK) return {};
    if (status == VORN_TEXT_ERR_UTF8) {
        Fault f = find_malformed(bytes, size);
        f.kind = Fault::malformed;  // even where the scan disagrees: the library's word is final
        return f;
    }
    // Every pointer passed is valid, so this would be a fault in the binding.
    throw std::logic_error("vorn text: the library rejected an argument (status " + std::to_string(status) + ")");
}

Fault find_malformed(const std::uint8_t* s, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        // Continuation bytes after the lead, and the range of the first one
        // (narrowed to exclude overlong forms, surrogates and code points past U+10FFFF).
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        Fault f;
        f.kind = Fault::malformed;
        f.offset = i;
        if (need == 0) {
            f.reason = "invalid start byte";
            return f;
        }
        for (std::size_t k = 1; k <= need; ++k) {
            if (i + k >= n) {
                f.reason = "unexpected end of data";
                return f;
            }
            std::uint8_t c = s[i + k];
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
                f.reason = "invalid continuation byte";
                return f;
            }
        }
        i += need + 1;
    }
    return {};
}

}  // namespace vorn::python
