// auth.cpp: signing in (with the device-verification step the cloud may ask for), the public
// code and password calls, and signing out.
#include <boost/json/object.hpp>

#include "cloud/account.hpp"
#include "cloud/log_target.hpp"
#include "protocol/agent_event.hpp"
#include "protocol/cloud_answers.hpp"

namespace quorvale::agent::cloud::auth {

namespace {

// An integer from 0 to the largest unsigned 64-bit value; 0 otherwise.
std::uint64_t ttl_of(const json::object& answer) {
    const auto* v = answer.if_contains("ttlSeconds");
    if (v == nullptr) return 0;
    // Boost.JSON parses a whole number as signed when it fits and as unsigned only beyond that, so
    // both kinds are read: 600 arrives signed. A fraction such as 600.5 is neither and gives 0.
    if (v->is_uint64()) return v->as_uint64();
    if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
    return 0;
}

// The object the session is read from: `auth` when it is an object holding `accessToken`, else
// the whole answer when it holds `accessToken`; none for a pending answer.
const json::value* session_source(const json::value& answer) {
    // The result points into `answer`, which must outlive it.
    if (!answer.is_object()) return nullptr;
    const auto& object = answer.as_object();
    if (const auto* inner = object.if_contains("auth"); inner && inner->is_object() && inner->as_object().contains("accessToken")) {
        return inner;
    }
    if (object.contains("accessToken")) return &answer;
    return nullptr;
}

}  // namespace

// Adds the device members, posts the body and looks for a session in the answer. With a session it
// stores the credentials, persists them and then publishes the events; without one it reports that
// the device must be verified and leaves the store alone.
net::awaitable<Result<json::value, CloudError>> submit(const CloudApiClient& client, std::string path, json::value params) {
    json::value body = std::move(params);
    if (body.is_object()) {
        const DeviceIdentity identity = co_await client.device_identity();
        auto& object = body.as_object();
        // Replaces a device id already in the body. The name and platform are written only when
        // known, so a caller's own values stay otherwise.
        object.insert_or_assign("deviceId", identity.device_id);
        if (!identity.device_name.empty()) object.insert_or_assign("deviceName", identity.device_name);
        if (!identity.platform.empty()) object.insert_or_assign("devicePlatform", identity.platform);
        object.insert_or_assign("appVersion", std::string(program::kAgentVersion));
    }
    auto answer = co_await client.post_public("POST", std::move(path), std::move(body));
    if (!answer.ok()) co_return Err(std::move(answer).error());

    const json::value* source = session_source(answer.value());
    // A successful answer without an access token is taken as the pending step. Missing or
    // mistyped members read as a ttl of 0 and no replacement.
    if (source == nullptr) {
        std::uint64_t ttl = 0;
        bool replace = false;
        if (answer.value().is_object()) {
            const auto& object = answer.value().as_object();
            ttl = ttl_of(object);
            if (const auto* v = object.if_contains("willReplaceDevices"); v && v->is_bool()) replace = v->as_bool();
        }
        co_return json::value(json::object{{"status", "deviceVerificationRequired"},
                                           {"ttlSeconds", ttl},
                                           {"willReplaceDevices", replace}});
    }
    // Read in full before the store is touched, so a malformed answer leaves the stored account as
    // it was.
    auto read = protocol::AuthResponse::from_value(*source);
    if (!read.ok()) co_return Err(invalid_response(read.error().display()));
    const auto& auth = read.value();
    protocol::AgentSessionDto session = auth.to_session();

    std::optional<protocol::SyncStatusDto> switched;
    {
        // Generation, credentials and account switch change under one lock, so no other holder of
        // it sees the new tokens beside the old account. The lock ends with this block, before
        // persisting and publishing.
        auto locked = co_await client.store().lock();
        client.advance_generation();
        state::CloudCredentials credentials;
        credentials.access_token = auth.access_token;
        credentials.refresh_token = auth.refresh_token;
        // The clock gives milliseconds and the expiry is kept in seconds, hence the division: 5500
        // ms counts as 5 s.
        credentials.expires_at_unix = expiry_after(client.now_ms() / 1000, auth.expires_in);
        credentials.session = session;
        locked->credentials = std::move(credentials);
        // The sync status is copied under the lock, and only on a switch; the copy also tells the
        // code below to publish the three extra events.
        if (locked->switch_account(session.user.id)) switched = locked->sync;
    }
    auto saved = co_await client.store().persist();
    // Nothing is published unless persisting succeeded.
    if (!saved.ok()) co_return Err(persistence_error(saved.error().display()));
    if (client.hub()) {
        auto hub = *client.hub();
        // After a switch the remote-task, device and sync events come first, and the session event
        // follows last. Signing in without a switch publishes the session event alone.
        if (switched) {
            hub.publish(protocol::AgentEvent::remote_tasks_changed({}));
            hub.publish(protocol::AgentEvent::cloud_devices_changed({}));
            hub.publish(protocol::AgentEvent::sync_changed(*switched));
        }
        hub.publish(protocol::AgentEvent::session_changed(session));
    }
    co_return json::value(json::object{{"status", "ok"}, {"session", session.to_value()}});
}

net::awaitable<Result<json::value, CloudError>> forward(const CloudApiClient& client, std::string path, json::value params) {
    co_return co_await client.post_public("POST", std::move(path), std::move(params));
}

net::awaitable<Result<void, CloudError>> logout(const CloudApiClient& client) {
    // Held until the function returns, so nobody else taking this lock works on the tokens during
    // the sign-out.
    auto refresh = co_await client.lock_refresh();
    std::string access;
    std::string refresh_token;
    {
        auto locked = co_await client.store().lock();
        const auto& credentials = locked->credentials;
        // Without a refresh token there is nothing to revoke, and the call ends before any request
        // is sent.
        if (!credentials || credentials->refresh_token.empty()) co_return Err(authentication_required());
        // Copied so that the store's lock is not held during the network calls.
        access = credentials->access_token;
        refresh_token = credentials->refresh_token;
    }

    const json::value body = json::object{{"refreshToken", refresh_token}};
    std::optional<CloudError> revocation;
    auto answer = co_await client.send("POST", "/api/v1/auth/logout", access, body);
    if (!answer.ok()) {
        // Kept for the end and not returned here, as the local session must still be ended.
        revocation = std::move(answer).error();
    } else {
        bool done = false;
        // A 401 leads to one renewal and one more try with the new access token. A renewal that
        // fails in any other way than 401 counts as a failed revocation.
        if (answer.value().status == 401) {
            auto renewed = co_await client.refresh_tokens(false);
            if (renewed.ok()) {
                answer = co_await client.send("POST", "/api/v1/auth/logout", renewed.value(), body);
                if (!answer.ok()) revocation = std::move(answer).error();
            } else if (renewed.error().status == 401) {
                done = true;  // the refresh token is dead too: nothing is left to revoke
            } else {
                revocation = std::move(renewed).error();
            }
        }
        if (!done && !revocation) {
            // A second 401 is not renewed again: it reads as an error answer.
            auto read = CloudApiClient::read_response(answer.value());
            if (!read.ok()) revocation = std::move(read).error();
        }
    }

    std::optional<CloudError> local;
    bool still_signed_in = false;
    {
        auto locked = co_await client.store().lock();
        // Looked up again because the store was unlocked during the calls above; a session that is
        // already gone is not ended twice.
        still_signed_in = locked->credentials.has_value();
    }
    if (still_signed_in) {
        auto ended = co_await client.end_session(std::nullopt, std::nullopt);
        if (!ended.ok()) local = std::move(ended).error();
    }
    // Only one error can be returned, and the revocation's comes first. The local one is returned
    // when the revocation went through, and otherwise logged so that it is not lost.
    if (!revocation) {
        if (local) co_return Err(std::move(*local));
        co_return Result<void, CloudError>{};
    }
    if (local) {
        kLog.error("could not persist local logout after server revocation failed", {{"error", local->display()}});
    }
    co_return Err(std::move(*revocation));
}

}  // namespace quorvale::agent::cloud::auth
