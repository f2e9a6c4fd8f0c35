// A document's rank under a keep rule (run/keep.h): a number whose highest
// value wins, compared exactly whatever it holds. A JSON Lines member such
// as a timestamp in nanoseconds (1704379200000000000) is an integer past
// the 53 bits a double holds exactly, so ranks are never doubles alone: a
// rank holds a 64-bit integer (signed or not) or a double, and any two
// compare by their exact values, an integer against a double too.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::dedup {

class Rank {
public:
    // No value: below every rank that has one (a document without the
    // member, or with null there).
    constexpr Rank() = default;
    explicit Rank(std::int64_t v);
    explicit Rank(std::uint64_t v);
    // NaN is no value (the missing value of pandas and numpy).
    explicit Rank(double v);

    // The value of a JSON number as written (its grammar already checked):
    // an integer of up to 64 bits (-2^63 to 2^64 - 1) exactly; a fraction or
    // an exponent as the nearest double; nullopt for an integer beyond 64
    // bits, which is refused rather than rounded.
    static std::optional<Rank> of_json_number(std::string_view literal);

    bool has_value() const { return kind_ != Kind::none; }

    // Exact: 2^53 + 1 is above the double 2^53, and the integer 5 equals
    // the double 5.0.
    friend std::weak_ordering operator<=>(const Rank& a, const Rank& b);
    friend bool operator==(const Rank& a, const Rank& b) { return (a <=> b) == 0; }

private:
    enum class Kind : std::uint8_t { none, negative, natural, real };

    Kind kind_ = Kind::none;
    union {
        std::int64_t negative_;      // below 0
        std::uint64_t natural_ = 0;  // 0 and above
        double real_;                // never NaN
    };
};

}  // namespace vorn::dedup
