// deep_values.hpp: how a JSON text reader treats containers nested deeper than it may descend.
// Refusing is the rule; only readers whose callers may send members they do not read skip them.
#pragma once

#include <cstdint>

namespace quorvale::protocol::json_text {

enum class DeepValues : std::uint8_t {
    // The text fails with "recursion limit exceeded" at the first such level, whoever reads it.
    refuse,
    // Each container that begins at the first level too deep is checked byte by byte and kept as
    // a begin token flagged `elided` and its end token: a record that skips it never notices,
    // one that descends into it fails with "recursion limit exceeded" there.
    skip,
    // As skip, for the text of a management API request body: the unions that the API takes only
    // as objects (`only_objects_in_requests`) refuse their array form there.
    skip_in_api_request,
};

// Whether containers too deep are skipped rather than refused.
constexpr bool skips(DeepValues deep) { return deep != DeepValues::refuse; }

}  // namespace quorvale::protocol::json_text
