// cdn.hpp: the engine's CDN side as the agent's CDN worker meets it: configuration values it is
// handed, and one batch of measurement samples (the scenario's) lent until it is acknowledged.
#pragma once

#include <boost/json/object.hpp>

#include "vezazazoz/engine.hpp"

namespace quorvale::vezazazoz {

CallResult cdn_config_apply(const boost::json::object& params, Engine& engine);
CallResult cdn_reports_peek(const boost::json::object& params, Engine& engine);
CallResult cdn_reports_ack(const boost::json::object& params, Engine& engine);

}  // namespace quorvale::vezazazoz
