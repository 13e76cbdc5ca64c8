// client.hpp: the one client through which every call to the cloud goes, and the session it keeps.
// It adds this device's headers, attaches the account's access token to account-scoped calls and
// renews it once after a 401 (one renewal for all concurrent callers), estimates the server
// clock's offset, and refuses answers that arrive after the session they belong to ended.
// Copies are cheap and share everything but the binding to one session generation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/mutex.hpp"
#include "async/watch.hpp"
#include "base/result.hpp"
#include "cloud/errors.hpp"
#include "event_hub/event_hub.hpp"
#include "http_client/factories.hpp"
#include "program/version.hpp"
#include "protocol/agent_status.hpp"
#include "protocol/cloud_records.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::cloud {

namespace net = boost::asio;
namespace json = boost::json;

// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%" and two upper-case hex digits.
std::string url_encode_component(std::string_view text);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") in milliseconds since the Unix epoch; nothing
// for any other form.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// Removes C0 control characters and DEL: a name from the cloud becomes a header of every later
// request, where a line feed would make each of them fail before it is sent.
std::string without_control_characters(std::string_view text);

// Every device of the account names itself, and clients show the names and platforms: they are
// cleaned as this device's own name is, on the records and on a list answer's device objects
// (`devices`, `value` or a bare array) alike. Other members stay as the cloud sent them.
void clean_device_texts(protocol::CloudDevice& device);
void clean_device_texts(json::value& answer);

struct DeviceIdentity {
    std::string device_id;
    std::string device_name;
    std::string platform;
};

struct CloudSettings {
    std::string base_url;  // already checked and normalised
    state::AgentStateStore store;
    std::optional<event_hub::EventHub> hub;
    http_client::HttpClientFactory request_factory;
    http_client::HttpClientFactory stream_factory;
    // Milliseconds since the Unix epoch of the local clock; the system clock when empty.
    std::function<std::int64_t()> now_ms;
};

class CloudApiClient {
public:
    explicit CloudApiClient(CloudSettings settings);

    // A copy whose every call is checked against `generation`.
    CloudApiClient clone(std::uint64_t generation) const;
    std::uint64_t current_generation() const;
    // Changes whenever the stored session is replaced or cleared.
    async::WatchReceiver<std::uint64_t> watch_generation() const;

    std::string base_url() const;
    const std::string& initial_base_url() const;
    std::int64_t clock_offset_ms() const;
    const state::AgentStateStore& store() const;
    const std::optional<event_hub::EventHub>& hub() const;

    // Account-scoped: bearer token, session check before and after, one renewal on a 401.
    net::awaitable<Result<json::value, CloudError>> request(std::string method, std::string path,
                                                            std::optional<json::value> body = std::nullopt) const;
    // The same, giving the answer of any status unread (records read from the text itself).
    struct Answer;
    net::awaitable<Result<Answer, CloudError>> request_answer(std::string method, std::string path,
                                                              std::optional<json::value> body = std::nullopt) const;
    // No token and no session check; the device headers as always.
    net::awaitable<Result<json::value, CloudError>> post_public(std::string method, std::string path,
                                                                std::optional<json::value> body) const;

    struct Answer {
        unsigned status = 0;
        std::string body;
    };
    // One exchange: the device headers, the token and the body; the clock sample of the answer.
    net::awaitable<Result<Answer, CloudError>> send(std::string_view method, std::string_view path,
                                                    std::optional<std::string> token,
                                                    const std::optional<json::value>& body) const;
    // The value of a success answer (an empty body is null), or the error of any other.
    static Result<json::value, CloudError> read_response(const Answer& answer);

    net::awaitable<DeviceIdentity> device_identity() const;

    // Updates the clock offset from an answer's Date header, taken between `start_ms` and `end_ms`.
    void sample_clock_offset(std::optional<std::string_view> date, std::int64_t start_ms, std::int64_t end_ms) const;

    // ---- session ----
    // The state lock when `generation` is still current, else the session-changed error.
    net::awaitable<Result<state::AgentStateLock, CloudError>> check_session(std::uint64_t generation) const;
    net::awaitable<Result<state::AgentStateLock, CloudError>> session_guard(std::uint64_t generation) const {
        return check_session(generation);
    }
    // A token to repeat a call with after `rejected` was answered 401.
    net::awaitable<Result<std::string, CloudError>> authorized(std::string rejected, std::uint64_t generation) const;
    // Renews the tokens with the stored refresh token (the caller holds refresh_lock).
    net::awaitable<Result<std::string, CloudError>> refresh_tokens(bool publish_reason) const;
    // Ends the session: generation moved, credentials gone, sync data switched, events published,
    // state persisted. With a generation, only when it is still current.
    net::awaitable<Result<void, CloudError>> end_session(std::optional<std::uint64_t> generation,
                                                         std::optional<protocol::ErrorReason> reason) const;
    net::awaitable<Result<void, CloudError>> end_local_session_if_current(std::uint64_t generation) const;
    // Under a held state lock: the generation moves on and its watchers wake.
    void advance_generation() const;
    // Both tokens stored.
    net::awaitable<bool> is_signed_in() const;
    net::awaitable<std::optional<std::string>> current_account_id() const;
    net::awaitable<async::AsyncLockGuard> lock_refresh() const;

    std::int64_t now_ms() const;
    // The shared client of the cloud's event streams (no whole-request limit).
    http_client::SharedHttpClient stream_http_client() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    bool bound_ = false;
    std::uint64_t bound_generation_ = 0;
};

// `now` plus `seconds`, saturating at the largest signed 64-bit value (now 0 before the epoch).
std::int64_t expiry_after(std::int64_t now_seconds, std::int64_t seconds);

}  // namespace quorvale::agent::cloud
