// methods.hpp: the "daemon.*" methods the stand-in daemon answers, one table from name to handler.
// Handlers read their params here and act on the Engine; an unknown name is JSON-RPC -32601.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "vezazazoz/engine.hpp"

namespace quorvale::vezazazoz {

using Handler = CallResult (*)(const boost::json::object& params, Engine& engine);

struct Method {
    std::string_view name;
    Handler handler;
};

// The handler of `name`, or nullptr.
const Method* find_method(std::string_view name);

// Runs the method: absent params read as an empty object; params of another kind are refused
// with invalidArgument "params". A method that is not in the table answers -32601.
CallResult call_method(Engine& engine, std::string_view name, const std::optional<boost::json::value>& params);

// The error object of a method that is not known here.
protocol::RpcErrorObject method_not_found();

}  // namespace quorvale::vezazazoz
