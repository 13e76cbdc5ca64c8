// plugin.hpp: an installed plugin as the daemon reports it, as far as the daemon snapshot needs it.
// Its members are not declared yet: each plugin is carried whole, any object or array, as it came.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "protocol/record.hpp"

namespace quorvale::protocol {

struct PluginDto {
    json::value value;

    // Expectation text of a value that is neither object nor array.
    static constexpr std::string_view json_opaque = "struct PluginDto";

    bool operator==(const PluginDto&) const = default;
    QUORVALE_JSON_CODEC(PluginDto);
};

}  // namespace quorvale::protocol
