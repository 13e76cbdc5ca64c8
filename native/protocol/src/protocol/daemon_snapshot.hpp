// daemon_snapshot.hpp: the daemon's whole state for a newly connected agent.
// Until its members are declared it is carried whole: any object or array, read and written as is.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

namespace quorvale::protocol {

struct DaemonSnapshot {
    boost::json::value value;

    // Expectation text of a value that is neither object nor array.
    static constexpr std::string_view json_opaque = "struct DaemonSnapshot";

    bool operator==(const DaemonSnapshot&) const = default;
};

}  // namespace quorvale::protocol
