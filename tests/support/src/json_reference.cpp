// The reference JSON reader: recursive descent over the input byte by byte,
// as vorn/testing/json_reference.h describes the grammar. Its shape follows
// the grammar's rules one for one so that it can be checked by reading; the
// engine's reader (dedup/io/json.cpp) is the fast one.
#include "vorn/testing/json_reference.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "vorn/testing/utf8_append.h"

namespace vorn::testing {
namespace {

using dedup::json::Member;
using dedup::json::Value;

constexpr int MAX_CONTAINERS = 256;

class Reader {
public:
    Reader(std::string_view s, const std::vector<std::string>* wanted) : s_(s), wanted_(wanted) {}

    std::optional<Value> document() {
        Value v;
        space();
        if (!value(v, 1)) return std::nullopt;
        space();
        if (i_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    // The byte at k, or -1 past the end.
    int at(std::size_t k) const { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : -1; }
    bool digit(std::size_t k) const { return at(k) >= '0' && at(k) <= '9'; }
    void space() {
        while (at(i_) == ' ' || at(i_) == '\t' || at(i_) == '\n' || at(i_) == '\r') ++i_;
    }
    bool word(std::string_view w) {
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }

    // `containers`: the depth the value sits at, 1 for the outermost; an
    // array or object deeper than MAX_CONTAINERS is rejected.
    bool value(Value& v, int containers) {
        switch (at(i_)) {
            case 'n': v.kind = Value::Kind::null; return word("null");
            case 't': v.kind = Value::Kind::boolean, v.boolean = true; return word("true");
            case 'f': v.kind = Value::Kind::boolean, v.boolean = false; return word("false");
            case '"': v.kind = Value::Kind::string; return string(v.text);
            case '[': return array(v, containers);
            case '{': return object(v, containers);
            default: v.kind = Value::Kind::number; return number(v.text);
        }
    }

    bool array(Value& v, int containers) {
        v.kind = Value::Kind::array;
        if (containers > MAX_CONTAINERS) return false;
        ++i_;
        space();
        if (at(i_) == ']') return ++i_, true;
        for (;;) {
            v.items.emplace_back();
            space();
            if (!value(v.items.back(), containers + 1)) return false;
            space();
            if (at(i_) == ']') return ++i_, true;
            if (at(i_) != ',') return false;
            ++i_;
        }
    }

    bool object(Value& v, int containers) {
        v.kind = Value::Kind::object;
        if (containers > MAX_CONTAINERS) return false;
        ++i_;
        space();
        if (at(i_) == '}') return ++i_, true;
        for (;;) {
            std::string name;
            space();
            if (at(i_) != '"' || !string(name)) return false;
            const bool checked = wanted_ == nullptr || (containers == 1 && std::find(wanted_->begin(), wanted_->end(),
                                                                                     name) != wanted_->end());
            for (const auto& m : v.members) {
                if (checked && m.name == name) return false;
            }
            space();
            if (at(i_) != ':') return false;
            ++i_;
            space();
            v.members.push_back(Member{std::move(name), Value{}});
            if (!value(v.members.back().value, containers + 1)) return false;
            space();
            if (at(i_) == '}') return ++i_, true;
            if (at(i_) != ',') return false;
            ++i_;
        }
    }

    bool number(std::string& out) {
        const std::size_t start = i_;
        if (at(i_) == '-') ++i_;
        if (at(i_) == '0') {
            ++i_;
        } else if (at(i_) >= '1' && at(i_) <= '9') {
            while (digit(i_)) ++i_;
        } else {
            return false;
        }
        if (at(i_) == '.') {
            if (!digit(++i_)) return false;
            while (digit(i_)) ++i_;
        }
        if (at(i_) == 'e' || at(i_) == 'E') {
            ++i_;
            if (at(i_) == '+' || at(i_) == '-') ++i_;
            if (!digit(i_)) return false;
            while (digit(i_)) ++i_;
        }
        out = s_.substr(start, i_ - start);
        return true;
    }

    // Four hex digits at k, or -1.
    long hex_at(std::size_t k) const {
        long v = 0;
        for (std::size_t j = k; j < k + 4; ++j) {
            const int c = at(j);
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    }

    bool string(std::string& out) {
        ++i_;
        for (;;) {
            const int c = at(i_++);
            if (c < 0x20) return false;  // the end, or a control character
            if (c == '"') return true;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            switch (at(i_++)) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\x08'; break;
                case 'f': out += '\x0C'; break;
                case 'n': out += '\x0A'; break;
                case 'r': out += '\x0D'; break;
                case 't': out += '\x09'; break;
                case 'u': {
                    long cp = hex_at(i_);
                    if (cp < 0) return false;
                    i_ += 4;
                    if (cp >= 0xD800 && cp < 0xDC00 && at(i_) == '\\' && at(i_ + 1) == 'u') {
                        const long lo = hex_at(i_ + 2);
                        if (lo >= 0xDC00 && lo < 0xE000) {
                            cp = 0x10000 + (cp - 0xD800) * 0x400 + (lo - 0xDC00);
                            i_ += 6;
                        }
                    }
                    if (cp >= 0xDC80 && cp <= 0xDCFF) {
                        out += static_cast<char>(cp - 0xDC00);
                    } else {
                        append_utf8(out, static_cast<std::uint32_t>(cp));
                    }
                    break;
                }
                default: return false;
            }
        }
    }

    std::string_view s_;
    const std::vector<std::string>* wanted_;  // null: every name is checked for repeats
    std::size_t i_ = 0;
};

}  // namespace

std::optional<Value> json_reference(std::string_view text) { return Reader(text, nullptr).document(); }

std::optional<Value> json_reference(std::string_view text, const std::vector<std::string>& wanted) {
    return Reader(text, &wanted).document();
}

bool same_json(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Value::Kind::null: return true;
        case Value::Kind::boolean: return a.boolean == b.boolean;
        case Value::Kind::number:
        case Value::Kind::string: return a.text == b.text;
        case Value::Kind::array:
            return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(), same_json);
        case Value::Kind::object:
            return std::equal(
                a.members.begin(), a.members.end(), b.members.begin(), b.members.end(),
                [](const Member& x, const Member& y) { return x.name == y.name && same_json(x.value, y.value); });
    }
    return false;
}

}  // namespace vorn::testing
