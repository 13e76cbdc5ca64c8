// agent_snapshot.hpp: the agent's whole state for a newly connected client.
// Until its members are declared it is carried whole: any object or array, read and written as is.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

namespace quorvale::protocol {

struct AgentSnapshot {
    boost::json::value value;

    // Expectation text of a value that is neither object nor array.
    static constexpr std::string_view json_opaque = "struct AgentSnapshot";

    bool operator==(const AgentSnapshot&) const = default;
};

}  // namespace quorvale::protocol
