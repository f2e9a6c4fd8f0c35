// The JSON reader (a recursive descent over the bytes, building values or
// only checking them) and the escaping of strings for JSON output.
#include "vorn/dedup/io/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>

namespace vorn::dedup::json {

const Value* Value::find(std::string_view key) const {
    for (const auto& [name, value] : members) {
        if (name == key) return &value;
    }
    return nullptr;
}

namespace {

// The length of the run of bytes at `p` (`n` left) that a string holds as
// they are: up to a quote, a backslash or a control character, 16 bytes at a
// time where it can (a document's text is one long string).
std::size_t plain_run(const char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // A byte at most 0x1F is its own minimum with 0x1F, unsigned.
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                          _mm_cmpeq_epi8(_mm_min_epu8(bytes, control), bytes));
        if (const int mask = _mm_movemask_epi8(stop); mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    while (i < n && p[i] != '"' && p[i] != '\\' && static_cast<unsigned char>(p[i]) >= 0x20) ++i;
    return i;
}

constexpr int MAX_DEPTH = 256;
constexpr std::size_t LINEAR_MEMBERS = 16;
constexpr std::size_t ALL_ITEMS = static_cast<std::size_t>(-1);

// Every rule of the grammar takes the Value to build, or null to check the
// input only: a checked value allocates nothing.
class Parser {
public:
    explicit Parser(std::string_view in) : in_(in) {}

    std::optional<Value> document(std::string& error) {
        skip_space();
        Value v;
        const bool ok = value(&v, 0);
        return finish(ok, std::move(v), error);
    }

    std::optional<Value> members(const std::initializer_list<std::string_view>& wanted, std::size_t max_items,
                                 std::string& error) {
        wanted_ = &wanted;
        max_items_ = max_items;
        skip_space();
        Value v;
        bool ok;
        if (!at_end() && peek() == '{') {
            ok = object(&v, 0);
        } else {
            v.kind = kind_here();
            v.elided = v.kind == Value::Kind::array;
            ok = value(nullptr, 0);
        }
        return finish(ok, std::move(v), error);
    }

private:
    std::optional<Value> finish(bool ok, Value v, std::string& error) {
        if (ok) {
            skip_space();
            if (pos_ == in_.size()) return v;
            fail("unexpected data after the value");
        }
        error = error_;
        return std::nullopt;
    }

    bool fail(const char* what) {
        error_ = std::string(what) + " at byte " + std::to_string(pos_);
        return false;
    }

    bool at_end() const { return pos_ >= in_.size(); }
    char peek() const { return in_[pos_]; }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }

    bool literal(std::string_view word) {
        if (in_.substr(pos_, word.size()) != word) return fail("invalid literal");
        pos_ += word.size();
        return true;
    }

    // The kind of the value that starts at the current byte.
    Value::Kind kind_here() const {
        switch (at_end() ? '\0' : peek()) {
            case '{': return Value::Kind::object;
            case '[': return Value::Kind::array;
            case '"': return Value::Kind::string;
            case 't':
            case 'f': return Value::Kind::boolean;
            case 'n': return Value::Kind::null;
            default: return Value::Kind::number;
        }
    }

    bool value(Value* v, int depth) {
        if (at_end()) return fail("unexpected end of input");
        const Value::Kind kind = kind_here();
        if (v != nullptr) {
            v->kind = kind;
            v->boolean = peek() == 't';
        }
        std::string* text = v != nullptr ? &v->text : nullptr;
        switch (kind) {
            case Value::Kind::object: return object(v, depth);
            case Value::Kind::array: return array(v, depth, ALL_ITEMS);
            case Value::Kind::string: return string(text);
            case Value::Kind::boolean: return literal(peek() == 't' ? "true" : "false");
            case Value::Kind::null: return literal("null");
            case Value::Kind::number: return number(text);
        }
        return false;
    }

    bool wanted(std::string_view name) const {
        return std::find(wanted_->begin(), wanted_->end(), name) != wanted_->end();
    }

    // A member parse_members keeps: scalars whole, arrays of a few scalars,
    // anything larger checked only.
    bool kept_member(Value& v) {
        if (!at_end() && peek() == '{') {
            v.kind = Value::Kind::object;
            v.elided = true;
            return object(nullptr, 1);
        }
        if (!at_end() && peek() == '[') return array(&v, 1, max_items_);
        return value(&v, 1);
    }

    bool object(Value* v, int depth) {
        if (depth >= MAX_DEPTH) return fail("nesting too deep");
        const bool selecting = wanted_ != nullptr && depth == 0;
        if (v != nullptr) v->kind = Value::Kind::object;
        ++pos_;
        skip_space();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return true;
        }
        // Past a few members the names are also kept sorted, so that an
        // object of a million members is checked for repeats in log time
        // per name rather than against every name before it.
        std::set<std::string> sorted;
        for (;;) {
            skip_space();
            if (at_end() || peek() != '"') return fail("expected a member name");
            std::string name;
            const std::size_t name_at = pos_;
            if (!string(v != nullptr ? &name : nullptr)) return false;
            const bool keep = v != nullptr && (!selecting || wanted(name));
            if (keep) {
                bool repeated;
                if (v->members.size() < LINEAR_MEMBERS) {
                    repeated = v->find(name) != nullptr;
                } else {
                    if (sorted.empty()) {
                        for (const auto& member : v->members) sorted.insert(member.name);
                    }
                    repeated = !sorted.insert(name).second;
                }
                if (repeated) {
                    pos_ = name_at;
                    return fail("duplicate member name");
                }
            }
            skip_space();
            if (at_end() || peek() != ':') return fail("expected ':'");
            ++pos_;
            skip_space();
            if (keep) {
                Value member;
                if (!(selecting ? kept_member(member) : value(&member, depth + 1))) return false;
                v->members.push_back({std::move(name), std::move(member)});
            } else if (!value(nullptr, depth + 1)) {
                return false;
            }
            skip_space();
            if (at_end()) return fail("unterminated object");
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    // With `max_items` other than ALL_ITEMS, an array of more items than
    // that, or of any array or object, is checked and left elided.
    bool array(Value* v, int depth, std::size_t max_items) {
        if (depth >= MAX_DEPTH) return fail("nesting too deep");
        if (v != nullptr) v->kind = Value::Kind::array;
        ++pos_;
        skip_space();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_space();
            if (v != nullptr && max_items != ALL_ITEMS &&
                (v->items.size() == max_items || (!at_end() && (peek() == '[' || peek() == '{')))) {
                v->items = {};
                v->elided = true;
                v = nullptr;
            }
            if (v != nullptr) {
                Value item;
                if (!value(&item, depth + 1)) return false;
                v->items.push_back(std::move(item));
            } else if (!value(nullptr, depth + 1)) {
                return false;
            }
            skip_space();
            if (at_end()) return fail("unterminated array");
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

    bool digits() {
        std::size_t start = pos_;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        return pos_ > start;
    }

    bool number(std::string* out) {
        std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (at_end()) return fail("invalid number");
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && peek() >= '0' && peek() <= '9') return fail("leading zero in number");
        } else if (!digits()) {
            return fail("invalid value");
        }
        if (!at_end() && peek() == '.') {
            ++pos_;
            if (!digits()) return fail("digits expected after '.'");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (!digits()) return fail("digits expected in exponent");
        }
        if (out != nullptr) out->assign(in_.substr(start, pos_ - start));
        return true;
    }

    bool hex4(std::uint32_t& out) {
        if (in_.size() - pos_ < 4) return fail("truncated \\u escape");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char c = in_[pos_++];
            std::uint32_t d;
            if (c >= '0' && c <= '9') {
                d = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                d = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                d = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                --pos_;
                return fail("invalid \\u escape");
            }
            out = out << 4 | d;
        }
        return true;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A string's bytes appended to `out`, or only checked when it is null.
    bool string(std::string* out) {
        ++pos_;  // the opening quote
        for (;;) {
            // Copy the plain run up to the next quote, backslash or control character.
            std::size_t run = pos_ + plain_run(in_.data() + pos_, in_.size() - pos_);
            if (out != nullptr) out->append(in_.substr(pos_, run - pos_));
            pos_ = run;
            if (at_end()) return fail("unterminated string");
            char c = peek();
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c != '\\') return fail("control character in string");
            ++pos_;
            if (at_end()) return fail("unterminated string");
            char e = in_[pos_++];
            char plain;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
                        std::size_t save = pos_;
                        pos_ += 2;
                        std::uint32_t lo = 0;
                        if (!hex4(lo)) return false;
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            pos_ = save;  // unpaired: kept in its three-byte form, see parse()
                        }
                    }
                    if (out != nullptr) {
                        if (cp >= 0xDC80 && cp <= 0xDCFF) {
                            *out += static_cast<char>(cp - 0xDC00);  // a byte that is not UTF-8, see quote()
                        } else {
                            append_utf8(*out, cp);
                        }
                    }
                    continue;
                }
                default: --pos_; return fail("invalid escape");
            }
            if (out != nullptr) *out += plain;
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string error_;
    const std::initializer_list<std::string_view>* wanted_ = nullptr;
    std::size_t max_items_ = ALL_ITEMS;
};

}  // namespace

std::optional<Value> parse(std::string_view in, std::string& error) { return Parser(in).document(error); }

std::optional<Value> parse_members(std::string_view in, std::initializer_list<std::string_view> wanted,
                                   std::size_t max_items, std::string& error) {
    return Parser(in).members(wanted, max_items, error);
}

std::size_t utf8_sequence_length(const unsigned char* p, std::size_t n) {
    unsigned char b = p[0];
    std::size_t len = b < 0x80                 ? 1
                      : b >= 0xC2 && b <= 0xDF ? 2
                      : b >= 0xE0 && b <= 0xEF ? 3
                      : b >= 0xF0 && b <= 0xF4 ? 4
                                               : 0;
    if (len == 0 || len > n) return 0;
    unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
    if (len > 1 && (p[1] < lo || p[1] > hi)) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
    }
    return len;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            std::size_t len = utf8_sequence_length(p + i, n - i);
            if (len == 0) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\udc%02x", c);
                out += esc;
                ++i;
            } else {
                out.append(s.substr(i, len));
                i += len;
            }
        }
    }
    return out + "\"";
}

}  // namespace vorn::dedup::json
