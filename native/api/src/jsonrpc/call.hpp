// call.hpp: one aria2 call as the JSON-RPC machinery hands it to the aria2 method table.
#pragma once

#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace quorvale::api {
class LocalApiHost;
}

namespace quorvale::api::jsonrpc {

// The request that the call comes from outlives it: the method name and the id point into it, and
// the host serves it throughout.
struct RpcCall {
    std::string_view method;
    // Positional parameters, the token parameter already taken out.
    boost::json::array params;
    // Copied into the reply.
    const boost::json::value* id = nullptr;
    LocalApiHost* host = nullptr;
    // No API token is configured: the download directory must not change through this call.
    bool no_token_configured = false;
};

}  // namespace quorvale::api::jsonrpc
