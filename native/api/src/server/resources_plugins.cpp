// resources_plugins.cpp: the plugin and market routes. Plugins live in the engine; the only plugin
// state on this side is the host's record of components an installed plugin still lacks, which
// the install reply takes out.
#include <boost/json/object.hpp>

#include "server/request_reader.hpp"
#include "server/resources.hpp"
#include "server/views.hpp"

namespace quorvale::api::api_server {

namespace {

// The view takes the whole vector but not the enclosing brackets, which are added here; a caller
// using it directly would not get an array.
void write_plugin_list(const std::vector<protocol::PluginDto>& plugins, std::string& out) {
    out += '[';
    ApiPluginView::write_json_list(plugins, out);
    out += ']';
}

// Six members in their order; the optional three as null, never left out.
void write_plugin_auth(const PluginAuthResponse& response, std::string& out) { response.write_json(out); }

ResourceReply run_list_plugins(const LocalApiState& state, TakenInputs) {
    return data_reply<std::vector<protocol::PluginDto>>(state.host->list_plugins(), &write_plugin_list);
}

// The body is the package itself and is copied byte for byte, with no decoding step. Nothing is
// checked here, so an empty body goes to the host as an empty package.
ResourceReply run_install_plugin(const LocalApiState& state, TakenInputs inputs) {
    std::vector<std::uint8_t> package(inputs.body.begin(), inputs.body.end());
    // plugin_install_reply gets its own share of the host, because it makes a second host call
    // after the install has finished.
    return plugin_install_reply(state.host, state.host->install_plugin(std::move(package)));
}

// The body here is a record to decode, not package bytes, so a malformed one is refused before any
// install starts. From there the reply is the same as for an uploaded package.
ResourceReply run_install_dev_plugin(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<InstallPluginDevRequest>(inputs.body, body_prefix::kPayload);
    if (!read.ok()) return ready(std::move(read).error());
    return plugin_install_reply(state.host, state.host->install_dev_plugin(std::move(read).value()));
}

// The plugin comes from the path and the body supplies only the new state. One route therefore
// serves both enabling and disabling.
ResourceReply run_set_plugin_enabled(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<SetPluginEnabledRequest>(inputs.body, body_prefix::kPayload);
    if (!read.ok()) return ready(std::move(read).error());
    return confirm_reply(state.host->set_plugin_enabled(std::move(inputs.param), read.value().enabled));
}

// The settings are read as a map of texts and not as a fixed record, so this side has no list of
// setting names; the map goes to the host as it was read.
ResourceReply run_update_plugin_settings(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_text_map(inputs.body, body_prefix::kPayload);
    if (!read.ok()) return ready(std::move(read).error());
    return confirm_reply(state.host->update_plugin_settings(std::move(inputs.param), std::move(read).value()));
}

ResourceReply run_plugin_auth(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<PluginAuthRequest>(inputs.body, body_prefix::kPayload);
    if (!read.ok()) return ready(std::move(read).error());
    // The record is moved into a local so that its identity can be overwritten before the host
    // gets it.
    PluginAuthRequest request = std::move(read).value();
    // The path names the plugin; an identity in the body never redirects the step to another.
    request.identity = std::move(inputs.param);
    return data_reply<PluginAuthResponse>(state.host->plugin_auth(std::move(request)), &write_plugin_auth);
}

// The host's result carries no value, so success is the plain "ok" message and a failure is the
// host's error reply.
ResourceReply run_uninstall_plugin(const LocalApiState& state, TakenInputs inputs) {
    return confirm_reply(state.host->uninstall_plugin(std::move(inputs.param)));
}

// Each market entry writes its own compact form and write_records joins them, so this list needs
// no writer of its own.
ResourceReply run_list_market(const LocalApiState& state, TakenInputs) {
    return data_reply<std::vector<MarketEntryDto>>(state.host->market_list(), &write_records);
}

// The plugin is named in the body, not the path, so the entry has no parameter. Once the id is
// handed over, the rest runs exactly as for the other two installs.
ResourceReply run_install_market_plugin(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<MarketInstallRequest>(inputs.body, body_prefix::kPayload);
    if (!read.ok()) return ready(std::move(read).error());
    // The version is checked for its type only: the engine installs by the plugin id.
    return plugin_install_reply(state.host, state.host->market_install(std::move(read.value().plugin_id)));
}

}  // namespace

// `host` is a shared pointer held by value, so the coroutine keeps the host alive across both
// awaits. A reference could outlive its owner while the install is pending.
ResourceReply plugin_install_reply(std::shared_ptr<LocalApiHost> host, HostResult<std::string> installed) {
    auto result = co_await std::move(installed);
    // A failed install ends here, before the missing components are asked for, so the host's
    // record of them is not taken out for nothing.
    if (!result.ok()) co_return api_json::host_error_response(std::move(result).error());
    std::string identity = std::move(result).value();
    // The identity is known only from the finished install, so the two host calls cannot be
    // swapped or run side by side.
    auto taking = host->plugin_missing_components(identity);
    // This call gives a plain list with no error to check: by now the install has succeeded, and
    // the reply is a success whether or not components are missing.
    std::vector<std::string> missing = co_await std::move(taking);
    std::string body = "{";
    api_json::field_string(body, "identity", identity);
    api_json::field_string_list(body, "missingComponents", missing);
    body += '}';
    co_return api_json::json_reply(std::move(body));
}

// Both list routes, this one and `list_market`, set only `run`; their steps ignore the inputs.
const ResourceRoute list_plugins{.run = &run_list_plugins};
// `takes_body` is what lets the package through; without it the step would install from zero
// bytes.
const ResourceRoute install_plugin{.takes_body = true, .run = &run_install_plugin};
const ResourceRoute install_dev_plugin{.takes_body = true, .run = &run_install_dev_plugin};
// The path parameter and the body are both taken by the frame before the token check, but the body
// is decoded only in the step, after it.
const ResourceRoute set_plugin_enabled{.param = "identity", .takes_body = true, .run = &run_set_plugin_enabled};
const ResourceRoute update_plugin_settings{.param = "identity", .takes_body = true, .run = &run_update_plugin_settings};
const ResourceRoute plugin_auth{.param = "identity", .takes_body = true, .run = &run_plugin_auth};
const ResourceRoute uninstall_plugin{.param = "identity", .run = &run_uninstall_plugin};
const ResourceRoute list_market{.run = &run_list_market};
const ResourceRoute install_market_plugin{.takes_body = true, .run = &run_install_market_plugin};

}  // namespace quorvale::api::api_server
