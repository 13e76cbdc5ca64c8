// setup.cpp: the access-key setup routes and the JSON reply form of server mode.
#include "server_mode/setup.hpp"

#include <boost/json/object.hpp>

#include "async/clock.hpp"
#include "listener/admission.hpp"
#include "server_mode/log_target.hpp"
#include "base/text.hpp"
#include "protocol/agent_event.hpp"
#include "protocol/codec.hpp"
#include "protocol/json_writer.hpp"
#include "server_mode/run.hpp"

namespace quorvale::agent::server_mode {

namespace json = boost::json;

namespace {


// The setup request: the key exactly as typed; other members are ignored, a repeated one refused.
struct SetupBody {
    std::string token;

    static constexpr auto json_record() {
        using R = SetupBody;
        return protocol::record("SetupBody", protocol::field("token", &R::token));
    }
};

json::value error_object(std::string_view message) { return json::object{{"error", message}}; }

// The media type of a Content-Type value is application/json, whatever its parameters.
bool declares_json(const std::string* content_type) {
    // A request without a Content-Type counts as not JSON, so a bare POST is turned away with 415.
    if (content_type == nullptr) return false;
    const std::string_view value(*content_type);
    // Without a ';' the find gives npos and substr keeps the whole value. "Application/JSON;
    // charset=utf-8" is cut to "Application/JSON" and matches, since case is ignored.
    return listener::iequals_ascii(text::trim_white_space(value.substr(0, value.find(';'))), "application/json");
}

// A request a browser page could have sent on its own: refused before anything else is looked at.
std::optional<listener::HttpResponse> refuse_cross_site(const listener::HeaderList& headers) {
    if (!declares_json(headers.first("content-type"))) {
        return json_reply(415, error_object("the setup body must be sent as application/json"));
    }
    if (!listener::origin_names_host(headers)) return json_reply(403, error_object("origin does not match the server"));
    return std::nullopt;
}

}  // namespace

listener::HttpResponse json_reply(unsigned status, const json::value& value) {
    listener::HttpResponse reply;
    reply.status = status;
    reply.headers.add("content-type", "application/json");
    reply.headers.add("cache-control", "no-store");
    protocol::json_writer::value(reply.body, value);
    return reply;
}

listener::HttpResponse still_starting_reply() {
    return json_reply(503, error_object("quorvale-agent is still starting"));
}

namespace {
constexpr std::string_view kBodyUnbuffered = "Failed to buffer the request body: ";
}  // namespace

listener::HttpResponse setup_body_too_large() {
    return listener::HttpResponse::text(413, std::string(kBodyUnbuffered) + "length limit exceeded");
}

listener::HttpResponse setup_body_unreadable(std::string_view reason) {
    return listener::HttpResponse::text(400, std::string(kBodyUnbuffered) + std::string(reason));
}

net::awaitable<bool> wait_until_ready(ServerRouteState& state) {
    if (!state.readiness) co_return false;
    // Each waiter follows its own copy: a receiver remembers what it has seen.
    agent::ports::ServerReadinessReceiver receiver = *state.readiness;
    // The deadline is fixed once, before the loop, so changes that leave the flag down cannot
    // stretch the wait beyond kReadinessWait.
    const auto deadline = state.clock->now() + kReadinessWait;
    for (;;) {
        // Tested before the clock, so a server that is already ready answers without waiting, and
        // a flag raised right at the deadline still counts.
        if (receiver.ready()) co_return true;
        const auto now = state.clock->now();
        if (now >= deadline) co_return false;
        auto change = receiver.changed();
        // Only the time left is granted: a change seen after 10 s that does not raise the flag
        // leaves 25 s of the 35 for the next round.
        auto waited = co_await async::with_timeout(*state.clock, deadline - now, std::move(change));
        if (!waited) co_return false;                                 // the deadline passed
        if (!waited->ok()) co_return receiver.ready();               // nothing can change any more
    }
}

net::awaitable<listener::HttpResponse> setup_status(ServerRouteState& state) {
    const bool ready = co_await wait_until_ready(state);
    if (!ready) co_return still_starting_reply();
    // A missing key cell reads the same as an empty one: no key has been set yet.
    const bool required = !state.token || state.token->read().empty();
    json::object body;
    body["setupRequired"] = required;
    body["minLength"] = kMinAccessKeyLength;
    co_return json_reply(200, body);
}

net::awaitable<listener::HttpResponse> setup(ServerRouteState& state, const listener::HeaderList& headers, std::string body) {
    // The size is tested first, so an oversized body costs neither a parse nor the readiness wait.
    // Exactly 4096 bytes still pass.
    if (body.size() > kSetupBodyLimit) co_return setup_body_too_large();
    if (auto refused = refuse_cross_site(headers)) co_return std::move(*refused);
    const bool ready = co_await wait_until_ready(state);
    if (!ready) co_return still_starting_reply();
    // An early answer from the live key, which spares the parse and the store's lock. It does not
    // settle a race between two requests; the test under the lock below does that.
    if (state.token && !state.token->read().empty()) co_return json_reply(409, error_object("setup already completed"));
    auto parsed = protocol::from_json<SetupBody>(body);
    if (!parsed) co_return json_reply(400, error_object("invalid request body"));
    const std::string key = std::move(parsed).value().token;
    if (!state.store || !state.token) co_return still_starting_reply();

    protocol::GatewayStatusDto gateway;
    {
        // The lock is held from the test of the stored key until the snapshot is persisted. Of two
        // setups arriving together, the second therefore finds the first one's key and gets 409
        // instead of overwriting it.
        auto locked = co_await state.store->lock();
        auto& current = *locked;
        if (!text::is_blank(current.gateway_user_token)) co_return json_reply(409, error_object("setup already completed"));
        // Checked after the completed test, so a server that already has a key answers 409
        // whatever key is offered.
        if (auto refused = check_access_key(key)) co_return json_reply(400, error_object(*refused));
        current.gateway_user_token = key;
        current.gateway.user_token_configured = true;
        auto persisted = co_await state.store->persist_snapshot(current);
        if (!persisted.ok()) {
            kLog.error("could not persist the access key", {{"error", persisted.error().display()}});
            // Undoes both fields while the lock is still held. Otherwise the next attempt would
            // meet 409 for a key that was never persisted.
            current.gateway_user_token.clear();
            current.gateway.user_token_configured = false;
            co_return json_reply(500, error_object("could not persist the access key"));
        }
        // Copied under the lock, because the event is published after the lock is released.
        gateway = current.gateway;
    }
    // The key goes live only once it is persisted, so a failed write never leaves a working key
    // behind. The replacement comes before the signal, so whoever the signal wakes reads the new
    // key.
    state.token->replace(key);
    state.token->signal_change();
    if (state.hub) state.hub->publish(protocol::AgentEvent::gateway_changed(std::move(gateway)));
    co_return json_reply(200, json::object{{"ok", true}});
}

}  // namespace quorvale::agent::server_mode
