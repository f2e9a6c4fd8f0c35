// Ranks: JSON numbers read exactly, and the comparison across integers and
// doubles.
#include "vorn/dedup/formats/rank.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vorn::dedup {

namespace {

__extension__ using Wide = __int128;

// An integer against a double, exactly: the double's integral part is an
// integer it holds exactly, and what is left of it a fraction that
// decides a tie.
std::weak_ordering compare(Wide i, double d) {
    if (d >= 0x1p64) return std::weak_ordering::less;  // past every 64-bit integer, inf too
    if (d < -0x1p63) return std::weak_ordering::greater;
    const double whole = std::trunc(d);
    const Wide w = static_cast<Wide>(whole);
    if (i != w) return i < w ? std::weak_ordering::less : std::weak_ordering::greater;
    const double fraction = d - whole;
    return fraction > 0   ? std::weak_ordering::less
           : fraction < 0 ? std::weak_ordering::greater
                          : std::weak_ordering::equivalent;
}

}  // namespace

Rank::Rank(std::int64_t v) {
    if (v < 0) {
        kind_ = Kind::negative;
        negative_ = v;
    } else {
        kind_ = Kind::natural;
        natural_ = static_cast<std::uint64_t>(v);
    }
}

Rank::Rank(std::uint64_t v) : kind_(Kind::natural), natural_(v) {}

Rank::Rank(double v) {
    if (std::isnan(v)) return;
    kind_ = Kind::real;
    real_ = v;
}

std::optional<Rank> Rank::of_json_number(std::string_view literal) {
    const char* begin = literal.data();
    const char* end = begin + literal.size();
    if (literal.find_first_of(".eE") == std::string_view::npos) {
        if (literal.starts_with('-')) {
            std::int64_t v = 0;
            const auto [at, err] = std::from_chars(begin, end, v);
            if (err == std::errc() && at == end) return Rank(v);
        } else {
            std::uint64_t v = 0;
            const auto [at, err] = std::from_chars(begin, end, v);
            if (err == std::errc() && at == end) return Rank(v);
        }
        return std::nullopt;
    }
    // strtod rounds to nearest, and a number past the doubles' range is
    // infinite, which still ranks in its place.
    return Rank(std::strtod(std::string(literal).c_str(), nullptr));
}

std::weak_ordering operator<=>(const Rank& a, const Rank& b) {
    using Kind = Rank::Kind;
    auto wide = [](const Rank& r) { return r.kind_ == Kind::negative ? Wide{r.negative_} : Wide{r.natural_}; };
    if (a.kind_ == Kind::none || b.kind_ == Kind::none) return (a.kind_ != Kind::none) <=> (b.kind_ != Kind::none);
    if (a.kind_ == Kind::real && b.kind_ == Kind::real) return std::weak_order(a.real_, b.real_);
    if (a.kind_ == Kind::real) return 0 <=> compare(wide(b), a.real_);
    if (b.kind_ == Kind::real) return compare(wide(a), b.real_);
    return wide(a) <=> wide(b);
}

}  // namespace vorn::dedup
