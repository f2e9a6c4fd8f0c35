// The JSON reader (a recursive descent over the bytes) and the escaping of
// strings for JSON output.
#include "dedup/json.hpp"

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

constexpr int kMaxDepth = 256;
constexpr std::size_t kLinearMembers = 16;

class Parser {
public:
    explicit Parser(std::string_view in) : in_(in) {}

    std::optional<Value> document(std::string& error) {
        skip_space();
        Value v;
        if (!value(v, 0)) {
            error = error_;
            return std::nullopt;
        }
        skip_space();
        if (pos_ != in_.size()) {
            error = "unexpected data after the value at byte " + std::to_string(pos_);
            return std::nullopt;
        }
        return v;
    }

private:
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

    bool value(Value& v, int depth) {
        if (at_end()) return fail("unexpected end of input");
        switch (peek()) {
            case '{': return object(v, depth);
            case '[': return array(v, depth);
            case '"': v.kind = Value::Kind::string; return string(v.text);
            case 't': v.kind = Value::Kind::boolean; v.boolean = true; return literal("true");
            case 'f': v.kind = Value::Kind::boolean; v.boolean = false; return literal("false");
            case 'n': v.kind = Value::Kind::null; return literal("null");
            default: v.kind = Value::Kind::number; return number(v.text);
        }
    }

    bool object(Value& v, int depth) {
        if (depth >= kMaxDepth) return fail("nesting too deep");
        v.kind = Value::Kind::object;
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
            std::size_t name_at = pos_;
            if (!string(name)) return false;
            bool repeated;
            if (v.members.size() < kLinearMembers) {
                repeated = v.find(name) != nullptr;
            } else {
                if (sorted.empty()) {
                    for (const auto& member : v.members) sorted.insert(member.name);
                }
                repeated = !sorted.insert(name).second;
            }
            if (repeated) {
                pos_ = name_at;
                return fail("duplicate member name");
            }
            skip_space();
            if (at_end() || peek() != ':') return fail("expected ':'");
            ++pos_;
            skip_space();
            Value member;
            if (!value(member, depth + 1)) return false;
            v.members.push_back({std::move(name), std::move(member)});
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

    bool array(Value& v, int depth) {
        if (depth >= kMaxDepth) return fail("nesting too deep");
        v.kind = Value::Kind::array;
        ++pos_;
        skip_space();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_space();
            Value item;
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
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

    bool number(std::string& out) {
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
        out.assign(in_.substr(start, pos_ - start));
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

    bool string(std::string& out) {
        ++pos_;  // the opening quote
        for (;;) {
            // Copy the plain run up to the next quote, backslash or control character.
            std::size_t run = pos_;
            while (run < in_.size() && in_[run] != '"' && in_[run] != '\\' &&
                   static_cast<unsigned char>(in_[run]) >= 0x20) {
                ++run;
            }
            out.append(in_.substr(pos_, run - pos_));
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
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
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
                    append_utf8(out, cp);
                    break;
                }
                default:
                    --pos_;
                    return fail("invalid escape");
            }
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace

std::optional<Value> parse(std::string_view in, std::string& error) { return Parser(in).document(error); }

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

std::string repair_utf8(std::string_view s) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = utf8_sequence_length(p + i, s.size() - i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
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
                out += "\xEF\xBF\xBD";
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
