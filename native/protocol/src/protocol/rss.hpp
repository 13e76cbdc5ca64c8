// rss.hpp: an RSS source of the daemon, as far as the daemon snapshot needs it.
// Its members are not declared yet: each source is carried whole, any object or array, as it came.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "protocol/record.hpp"

namespace quorvale::protocol {

struct RssSourceDto {
    json::value value;

    // Expectation text of a value that is neither object nor array.
    static constexpr std::string_view json_opaque = "struct RssSourceDto";

    bool operator==(const RssSourceDto&) const = default;
    QUORVALE_JSON_CODEC(RssSourceDto);
};

}  // namespace quorvale::protocol
