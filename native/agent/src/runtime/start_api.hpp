// start_api.hpp: the management API (with the aria2 RPC and MCP endpoints) over the agent's API
// host; the router reads the same token cell and switches as the gateway.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "daemon_client/engine_client.hpp"
#include "event_hub/event_hub.hpp"
#include "gateway/dispatch.hpp"
#include "ports/link_service.hpp"
#include "device_link/device_link.hpp"
#include "server/config.hpp"
#include "server/host_records.hpp"
#include "server/router.hpp"

namespace quorvale::agent::runtime {

struct ApiStart {
    // Server mode's API language; absent in tray mode.
    std::optional<std::string> ui_language;
    // The engine client the whole start shares.
    std::shared_ptr<daemon_client::EngineClient> engine;
    event_hub::EventHub hub;
    std::shared_ptr<ports::CaptureHost> capture;
    api::LocalApiConfig config;
    // The device link's members of /ping; empty while the link does not run.
    std::function<std::optional<api::LinkIdentity>()> link_identity;
    // The device link, for the sealed routes a linked device reaches.
    std::shared_ptr<device_link::StartLinkPort> link;
    // The trusted reverse proxies of the device link, for the pairing routes' client address.
    std::shared_ptr<ports::LinkService> link_credentials;
};

std::shared_ptr<api::http::RouteGroup> start_api(const async::Executor& executor, ApiStart start);

}  // namespace quorvale::agent::runtime
