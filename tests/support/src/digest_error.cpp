#include "vorn/testing/digest_error.h"

namespace vorn::digest::error {
namespace {

void put(core::Bytes& out, std::string_view s) noexcept {
    out.extend(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void put_text(core::Bytes& out, std::string_view s) noexcept {
    put(out, "\"");
    put(out, s);
    put(out, "\"");
}

void put_size(core::Bytes& out, std::uint64_t v) noexcept {
    char digits[20];
    std::size_t i = sizeof digits;
    do {
        digits[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    put(out, {digits + i, sizeof digits - i});
}

}  // namespace

void debug(const Error& e, core::Bytes& out) noexcept {
    using K = Error::Kind;
    switch (e.kind) {
        case K::Truncated:
            put(out, "Truncated { what: ");
            put_text(out, e.what);
            put(out, ", needed: ");
            put_size(out, e.needed);
            put(out, ", found: ");
            put_size(out, e.found);
            put(out, " }");
            return;
        case K::InvalidMagic:
            put(out, "InvalidMagic { what: ");
            put_text(out, e.what);
            put(out, " }");
            return;
        case K::BadValue:
            put(out, "BadValue(");
            put_text(out, e.what);
            put(out, ")");
            return;
        case K::Unsupported:
            put(out, "Unsupported(");
            put_text(out, e.what);
            put(out, ")");
            return;
        case K::TooLarge:
            put(out, "TooLarge { what: ");
            put_text(out, e.what);
            put(out, ", limit: ");
            put_size(out, e.limit);
            put(out, " }");
            return;
    }
}

}  // namespace vorn::digest::error
