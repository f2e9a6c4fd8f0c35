// The targets that read JSON Lines through the reference reader share the
// readers' first check: a file given as one kind whose first line says it
// is the other.
#pragma once

#include <string>
#include <string_view>

#include "vorn/dedup/formats/stored.h"
#include "vorn/testing/json_reference.h"

namespace vorn::fuzz {

// Whether the first line that is not blank says the file is of the other
// kind than it was given as (stored fingerprints as documents, documents as
// fingerprints): every line would be skipped, so the readers stop at once,
// with a message that starts with the file's name and " holds ".
inline bool other_kind(std::string_view first, bool as_documents) {
    const auto has = [first](const std::string& name) {
        const auto v = vorn::testing::json_reference(first, {name});
        return v && v->kind == dedup::json::Value::Kind::object && v->find(name) != nullptr;
    };
    if (!as_documents) return !has("signature") && has("text");
    return first.starts_with(std::string_view(dedup::BINARY_MAGIC, 7)) || (!has("text") && has("signature"));
}

}  // namespace vorn::fuzz
