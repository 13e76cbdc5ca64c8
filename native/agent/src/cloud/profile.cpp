// profile.cpp: the account profile methods: one account-scoped call under /api/v1/me each; the
// calls that change the profile store the new user in the session and publish it.
#include "cloud/account.hpp"
#include "ports/rpc_error.hpp"
#include "protocol/agent_event.hpp"
#include "protocol/cloud_answers.hpp"

namespace quorvale::agent::cloud::profile {

namespace rpc_error = ports::rpc_error;

// Ties each account request to the session generation read at its start, so that an answer
// arriving after the session changed is not applied to another account. Both functions clone the
// client for that generation and send through the clone. A profile call then checks the session
// again before it touches the shared state, and once more before it returns the answer. Account
// deletion ends the local session of that same generation instead.
net::awaitable<RpcResult> call(const CloudApiClient& client, std::string method, std::string suffix,
                               std::optional<json::value> body, bool apply_profile) {
    const std::uint64_t generation = client.current_generation();
    const CloudApiClient bound = client.clone(generation);
    auto answer = co_await bound.request(std::move(method), "/api/v1/me" + suffix, std::move(body));
    if (!answer.ok()) co_return Err(rpc_error::from_cloud(answer.error()));
    if (apply_profile) {
        // Parsed before anything is changed, so an unreadable profile leaves the stored user as it
        // was.
        auto profile = protocol::CloudProfile::from_value(answer.value());
        if (!profile.ok()) co_return Err(rpc_error::from_cloud(invalid_response(profile.error().display())));
        {
            auto checked = co_await bound.check_session(generation);
            if (!checked.ok()) co_return Err(rpc_error::from_cloud(checked.error()));
            auto& state = checked.value().get();
            if (!state.credentials || !state.credentials->session) {
                co_return Err(rpc_error::from_cloud(authentication_required()));
            }
            // The cast keeps just the `CloudUser` part of the profile; the session does not store
            // the rest.
            state.credentials->session->user = static_cast<const protocol::CloudUser&>(profile.value());
            if (bound.hub()) {
                auto hub = *bound.hub();
                hub.publish(protocol::AgentEvent::session_changed(*state.credentials->session));
            }
        }
        // Memory and subscribers already have the new user at this point, so a failed save returns
        // an error without undoing either.
        auto saved = co_await bound.store().persist();
        if (!saved.ok()) co_return Err(rpc_error::from_cloud(persistence_error(saved.error().display())));
    }
    // The session may have changed while the request or the save was awaited.
    auto checked = co_await bound.check_session(generation);
    if (!checked.ok()) co_return Err(rpc_error::from_cloud(checked.error()));
    co_return std::move(answer).value();
}

net::awaitable<RpcResult> delete_account(const CloudApiClient& client, json::value body) {
    const std::uint64_t generation = client.current_generation();
    const CloudApiClient bound = client.clone(generation);
    auto answer = co_await bound.request("POST", "/api/v1/me/delete", std::move(body));
    if (!answer.ok()) co_return Err(rpc_error::from_cloud(answer.error()));
    auto ended = co_await bound.end_local_session_if_current(generation);
    // "session_changed" is tolerated: the cloud has already deleted the account, and the session
    // this call meant to end is no longer the current one.
    if (!ended.ok() && ended.error().code != "session_changed") co_return Err(rpc_error::from_cloud(ended.error()));
    co_return json::value(json::object{{"ok", true}});
}

}  // namespace quorvale::agent::cloud::profile
