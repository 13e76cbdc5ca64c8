// daemon_event.hpp: the daemon's event vocabulary (adjacently tagged "type"/"data").
// Until its members are declared it is carried whole: any object or array, read and written as is.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

namespace quorvale::protocol {

struct DaemonEvent {
    boost::json::value value;

    // Expectation text of a value that is neither object nor array.
    static constexpr std::string_view json_opaque = "adjacently tagged enum DaemonEvent";

    bool operator==(const DaemonEvent&) const = default;
};

}  // namespace quorvale::protocol
