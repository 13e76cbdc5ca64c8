// call.hpp: one aria2 call as the JSON-RPC machinery hands it to the aria2 method table.
#pragma once

#include <memory>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace quorvale::api {
class LocalApiHost;
}

namespace quorvale::api::jsonrpc {

struct RpcCall {
    std::string method;
    // Positional parameters, the token parameter already taken out.
    boost::json::array params;
    // Copied into the reply; the caller's value outlives the call.
    const boost::json::value* id = nullptr;
    std::shared_ptr<LocalApiHost> host;
    // No API token is configured: the download directory must not change through this call.
    bool no_token_configured = false;
};

}  // namespace quorvale::api::jsonrpc
