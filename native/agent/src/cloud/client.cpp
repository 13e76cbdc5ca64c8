// client.cpp: sending one cloud call, reading its answer, and the session around account-scoped
// calls: the generation check, the one shared token renewal and the end of a session.
#include "cloud/client.hpp"

#include <chrono>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/civil_date.hpp"
#include "base/error.hpp"
#include "cloud/log_target.hpp"
#include "protocol/agent_event.hpp"
#include "protocol/cloud_answers.hpp"

namespace quorvale::agent::cloud {

namespace {

// Both bounds serve the saturating helpers below, which clamp to them where a sum or difference
// would leave the signed 64-bit range.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();
// An answer larger than this is not one the cloud's API sends; it is cut like a lost connection.
constexpr std::size_t kBodyLimit = 32 * 1024 * 1024;
// The offset is measured against the middle of an exchange, so a round trip of this length can
// already put it wrong by up to half, 2500 ms. An exchange of exactly this length still counts; a
// longer one leaves the former offset in place.
constexpr std::int64_t kLongestSampledRoundTripMs = 5000;

// Signed overflow is undefined behaviour, so the test comes before the sum, and it is arranged so
// that the test itself cannot overflow: kMaxI64 - b is only formed for a positive b. With a =
// kMaxI64 - 1 and b = 500 the result is kMaxI64.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > kMaxI64 - b) return kMaxI64;
    if (b < 0 && a < kMinI64 - b) return kMinI64;
    return a + b;
}

// Not written as adding -b, because kMinI64 has no positive counterpart. With a = 0 and b =
// kMinI64 the first test compares 0 with kMaxI64 + b, which is -1, and returns kMaxI64.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    if (b < 0 && a > kMaxI64 + b) return kMaxI64;
    if (b > 0 && a < kMinI64 + b) return kMinI64;
    return a - b;
}

std::int64_t system_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 counts as the epoch itself, so callers get no negative time from
    // here.
    return ms < 0 ? 0 : ms;
}

// A header value the HTTP client can send: no control character but the tab.
bool sendable_header_value(std::string_view value) {
    for (char c : value) {
        // Plain char may be signed; without the cast the bytes of a non-ASCII name would be
        // negative, fall below 0x20 and be refused. As it is, bytes from 0x80 up pass.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    }
    return true;
}

// Takes decimal digits only, so a sign, a space or an empty text fails, and `out` is written only
// on success. Eighteen digits stay below 10^18, which fits in 64 bits, so the loop needs no
// overflow check.
bool parse_number(std::string_view text, std::int64_t& out) {
    if (text.empty() || text.size() > 18) return false;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

std::string message_of(const Error& error) { return format_error_chain(error); }

}  // namespace

// Works byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". A slash is encoded as "%2F" too:
// pass single path segments or query values, not a whole path.
std::string url_encode_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The unsigned value keeps the shift below within 0 to 15, the valid indexes of kHex; a
        // negative char would index outside it.
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                          byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (kept) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

// Splits at runs of spaces and tabs into weekday, day, month, year, time and zone, then checks
// each part in turn. The header's example becomes 784111777000.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
        if (at > start) tokens.push_back(text.substr(start, at - start));
    }
    if (tokens.size() != 6) return std::nullopt;
    // The weekday only has to be some text with a comma after it; it is not compared with the
    // date.
    if (tokens[0].size() < 2 || tokens[0].back() != ',') return std::nullopt;
    std::int64_t day = 0;
    if (!parse_number(tokens[1], day) || day < 1 || day > 31) return std::nullopt;
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    unsigned month = 0;
    for (unsigned i = 0; i < 12; ++i) {
        // The comparison is case-sensitive: "nov" matches nothing, leaves `month` at 0 and makes
        // the whole date fail.
        if (tokens[2] == kMonths[i]) month = i + 1;
    }
    if (month == 0) return std::nullopt;
    std::int64_t year = 0;
    // The limit on the year keeps the result near 3 * 10^16 milliseconds at most, far from
    // overflowing the arithmetic at the end.
    if (!parse_number(tokens[3], year) || year > 999999) return std::nullopt;
    const std::string_view time = tokens[4];
    const auto first = time.find(':');
    // A missing first colon is carried over as npos, so the one test below covers both colons and
    // `first + 1` is never formed from npos.
    const auto second = first == std::string_view::npos ? first : time.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t sec = 0;
    // A third colon needs no test of its own: it would end up in the seconds text, where
    // parse_number refuses it.
    if (!parse_number(time.substr(0, first), hour) || !parse_number(time.substr(first + 1, second - first - 1), minute) ||
        !parse_number(time.substr(second + 1), sec)) {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds; it comes out as the first second of the next
    // minute.
    if (hour > 23 || minute > 59 || sec > 60) return std::nullopt;
    if (tokens[5] != "GMT") return std::nullopt;
    const std::int64_t days = days_from_civil(year, month, static_cast<unsigned>(day));
    // For the header's example `days` is 9075: 9075 * 24 + 8 = 217808 hours, * 60 + 49 = 13068529
    // minutes, and with the 37 seconds 784111777000 ms.
    return ((days * 24 + hour) * 60 + minute) * 60 * 1000 + sec * 1000;
}

// Characters are dropped, not replaced, so "My\nMac" becomes "MyMac". Bytes from 0x80 up are kept,
// which leaves UTF-8 sequences whole.
std::string without_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) continue;
        out.push_back(c);
    }
    return out;
}

void clean_device_texts(protocol::CloudDevice& device) {
    device.name = without_control_characters(device.name);
    if (device.platform) device.platform = without_control_characters(*device.platform);
}

void clean_device_texts(json::value& answer) {
    // Starts at the answer itself and moves only when a known member is found. Whether it moved
    // later tells a single device object from a wrapper whose member holds no array.
    json::value* list = &answer;
    if (answer.is_object()) {
        // `devices` wins over `value` when both are present, whatever type it has; if it is not an
        // array, nothing is cleaned.
        if (auto* devices = answer.as_object().if_contains("devices")) list = devices;
        else if (auto* value = answer.as_object().if_contains("value")) list = value;
    }
    const auto clean = [](json::value& device) {
        if (!device.is_object()) return;
        for (const char* member : {"name", "platform"}) {
            auto* text = device.as_object().if_contains(member);
            // A member that is absent, null or of another type stays untouched; only strings are
            // rewritten.
            if (text != nullptr && text->is_string()) *text = without_control_characters(text->as_string());
        }
    };
    if (list->is_array()) {
        for (auto& device : list->as_array()) clean(device);
    } else if (list == &answer) {
        clean(answer);  // one device, as a rename answers
    }
}

// A very large lifetime ends at the largest value instead of wrapping round to a time in the past.
std::int64_t expiry_after(std::int64_t now_seconds, std::int64_t seconds) {
    return saturating_add(now_seconds < 0 ? 0 : now_seconds, seconds);
}

// What all copies of a client have in common. Three locks divide it: base_url_lock guards the
// address, the store's own lock guards the account state, and refresh_lock admits one token
// renewal at a time. Where both of the latter are needed, refresh_lock is taken first; taking them
// the other way round could leave two coroutines waiting for each other.
struct CloudApiClient::Shared {
    explicit Shared(CloudSettings s)
        : initial_base_url(s.base_url),
          base_url(s.base_url),
          request_client(s.request_factory ? s.request_factory : http_client::cloud_request_factory()),
          stream_client(s.stream_factory ? s.stream_factory : http_client::cloud_stream_factory()),
          store(std::move(s.store)),
          hub(std::move(s.hub)),
          generation(async::watch<std::uint64_t>(0).first),
          now_ms(std::move(s.now_ms)) {}

    // Never changes after construction, so it is handed out by reference without a lock, unlike
    // base_url, which is copied under a shared lock.
    const std::string initial_base_url;
    mutable std::shared_mutex base_url_lock;
    std::string base_url;
    http_client::SharedHttpClient request_client;
    http_client::SharedHttpClient stream_client;
    state::AgentStateStore store;
    std::optional<event_hub::EventHub> hub;
    // Held through a whole renewal, its network exchange included, so that other callers with a
    // rejected token wait and then find the new one.
    async::AsyncMutex refresh_lock;
    // Numbers the sessions, starting at 0. It moves when a session ends, not when tokens are
    // renewed, so calls under way survive a renewal.
    async::WatchSender<std::uint64_t> generation;
    // Server time minus local time in milliseconds; 0 until the first usable Date header arrives.
    std::atomic<std::int64_t> clock_offset_ms{0};
    std::function<std::int64_t()> now_ms;
};

CloudApiClient::CloudApiClient(CloudSettings settings) : shared_(std::make_shared<Shared>(std::move(settings))) {}

// The binding stays at the given number even after the session moves on; account-scoped calls
// through the copy then fail with the session-changed error. An unbound client instead picks up
// the current generation at the start of each call.
CloudApiClient CloudApiClient::clone(std::uint64_t generation) const {
    CloudApiClient copy = *this;
    copy.bound_ = true;
    copy.bound_generation_ = generation;
    return copy;
}

std::uint64_t CloudApiClient::current_generation() const { return shared_->generation.borrow(); }

async::WatchReceiver<std::uint64_t> CloudApiClient::watch_generation() const { return shared_->generation.subscribe(); }

std::string CloudApiClient::base_url() const {
    std::shared_lock lock(shared_->base_url_lock);
    return shared_->base_url;
}

const std::string& CloudApiClient::initial_base_url() const { return shared_->initial_base_url; }
std::int64_t CloudApiClient::clock_offset_ms() const { return shared_->clock_offset_ms.load(); }
const state::AgentStateStore& CloudApiClient::store() const { return shared_->store; }
const std::optional<event_hub::EventHub>& CloudApiClient::hub() const { return shared_->hub; }

std::int64_t CloudApiClient::now_ms() const {
    if (shared_->now_ms) return shared_->now_ms();
    return system_now_ms();
}

http_client::SharedHttpClient CloudApiClient::stream_http_client() const { return shared_->stream_client; }

net::awaitable<DeviceIdentity> CloudApiClient::device_identity() const {
    // The three texts are copied out under the lock, so the caller can go on to a network exchange
    // without holding the state.
    auto locked = co_await shared_->store.lock();
    co_return DeviceIdentity{locked->device_id, locked->device_name, locked->platform};
}

// A sample that is too slow, missing or unreadable keeps the former offset. Example: start 10000,
// end 10200 and a Date of 12000 give a server time of 12500, a local middle of 10100 and an offset
// of 2400.
void CloudApiClient::sample_clock_offset(std::optional<std::string_view> date, std::int64_t start_ms,
                                         std::int64_t end_ms) const {
    const std::int64_t round_trip = saturating_sub(end_ms, start_ms);
    if (round_trip > kLongestSampledRoundTripMs) return;
    if (!date) return;
    for (char c : *date) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return;
    }
    const auto instant = parse_http_date(*date);
    if (!instant) return;
    // The header carries whole seconds, so the true time lies up to a second later; adding half a
    // second centres the error.
    const std::int64_t server = saturating_add(*instant, 500);
    const std::int64_t local_middle = saturating_add(start_ms, round_trip / 2);
    shared_->clock_offset_ms.store(saturating_sub(server, local_middle));
}

net::awaitable<Result<CloudApiClient::Answer, CloudError>> CloudApiClient::send(
    std::string_view method, std::string_view path, std::optional<std::string> token,
    const std::optional<json::value>& body) const {
    // Takes the state lock for a moment, so no caller may hold that lock when it calls send.
    // Reading the identity on each call also lets a changed device name go out with the next
    // request.
    const DeviceIdentity identity = co_await device_identity();
    auto client = co_await http_client::shared_client(shared_->request_client);
    if (!client.ok()) co_return Err(client_construction_error(client.error().display()));

    http_client::Request request;
    request.method = std::string(method);
    request.url = base_url() + std::string(path);
    request.headers.emplace_back("X-Quorvale-Device-Id", identity.device_id);
    request.headers.emplace_back("X-Quorvale-Device-Name", identity.device_name);
    request.headers.emplace_back("X-Quorvale-Platform", identity.platform);
    request.headers.emplace_back("X-Quorvale-Version", std::string(program::kAgentVersion));
    if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = json::serialize(*body);
    }
    // Checked before anything is sent. The error names the header but leaves out its value, which
    // for Authorization would be the token.
    for (const auto& [name, value] : request.headers) {
        if (!sendable_header_value(value)) {
            co_return Err(transport_error("builder error: invalid HTTP header value for " + name));
        }
    }

    // Taken after the client is ready, so that building it does not lengthen the measured round
    // trip.
    const std::int64_t start = now_ms();
    auto fetched = co_await client.value().fetch(std::move(request), kBodyLimit);
    if (!fetched.ok()) co_return Err(transport_error(message_of(fetched.error())));
    const std::int64_t end = now_ms();
    const auto* date = fetched.value().header("Date");
    // Sampled before the size check and for any status: an error answer or one cut at the limit
    // still carries a usable Date.
    sample_clock_offset(date ? std::optional<std::string_view>(*date) : std::nullopt, start, end);
    if (fetched.value().body_too_large) co_return Err(transport_error("error decoding response body: body too large"));
    co_return Answer{static_cast<unsigned>(fetched.value().status()), std::move(fetched.value().body)};
}

// The status decides first. Then an empty body gives null, while one of whitespace alone is an
// error, as is text that does not parse.
Result<json::value, CloudError> CloudApiClient::read_response(const Answer& answer) {
    if (answer.status < 200 || answer.status > 299) return Err(decode_error_body(answer.status, answer.body));
    bool blank = true;
    for (char c : answer.body) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') blank = false;
    }
    if (answer.body.empty()) return json::value(nullptr);
    boost::system::error_code ec;
    json::value value = json::parse(answer.body, ec);
    if (ec || blank) {
        return Err(undecodable_answer(answer.status, blank ? std::string("EOF while parsing a value") : ec.message()));
    }
    return value;
}

// With no token sent there is nothing to renew: a 401 here goes straight to the caller as an
// error.
net::awaitable<Result<json::value, CloudError>> CloudApiClient::post_public(std::string method, std::string path,
                                                                            std::optional<json::value> body) const {
    auto answer = co_await send(method, path, std::nullopt, body);
    if (!answer.ok()) co_return Err(std::move(answer).error());
    co_return read_response(answer.value());
}

// Order matters: check the session and copy the token, send, on a 401 obtain another token and
// send once more, then check the session again. The state lock is released before each send, so
// the session can end during any exchange; the repeated checks catch that.
net::awaitable<Result<CloudApiClient::Answer, CloudError>> CloudApiClient::request_answer(
    std::string method, std::string path, std::optional<json::value> body) const {
    // Fixed once for the whole call. If the account signs out and another signs in halfway, the
    // later checks fail instead of continuing under the new account.
    const std::uint64_t generation = bound_ ? bound_generation_ : current_generation();
    std::string token;
    {
        auto checked = co_await check_session(generation);
        if (!checked.ok()) co_return Err(std::move(checked).error());
        const auto& credentials = checked.value()->credentials;
        if (!credentials || credentials->access_token.empty()) co_return Err(authentication_required());
        token = credentials->access_token;
    }
    auto answer = co_await send(method, path, token, body);
    if (!answer.ok()) co_return Err(std::move(answer).error());
    if (answer.value().status == 401) {
        auto renewed = co_await authorized(token, generation);
        if (!renewed.ok()) co_return Err(std::move(renewed).error());
        {
            // The session may have ended between the renewal and this point; without this check
            // the call would be repeated for a session that is gone.
            auto checked = co_await check_session(generation);
            if (!checked.ok()) co_return Err(std::move(checked).error());
        }
        // Only one repeat: a second 401 is handed back as an ordinary answer.
        answer = co_await send(method, path, renewed.value(), body);
        if (!answer.ok()) co_return Err(std::move(answer).error());
    }
    // The whole body is in; an answer of a session that ended meanwhile is dropped unread.
    auto checked = co_await check_session(generation);
    if (!checked.ok()) co_return Err(std::move(checked).error());
    co_return std::move(answer).value();
}

net::awaitable<Result<json::value, CloudError>> CloudApiClient::request(std::string method, std::string path,
                                                                        std::optional<json::value> body) const {
    auto answer = co_await request_answer(std::move(method), std::move(path), std::move(body));
    if (!answer.ok()) co_return Err(std::move(answer).error());
    co_return read_response(answer.value());
}

// ---- session ----

net::awaitable<Result<state::AgentStateLock, CloudError>> CloudApiClient::check_session(std::uint64_t generation) const {
    auto locked = co_await shared_->store.lock();
    // Compared only once the lock is held. Since end_session moves the generation under the same
    // lock, the answer stays true for as long as the caller keeps the returned lock.
    if (current_generation() != generation) co_return Err(session_changed());
    co_return std::move(locked);
}

void CloudApiClient::advance_generation() const {
    shared_->generation.send_if_modified([](std::uint64_t& value) {
        ++value;
        return true;
    });
}

// For callers that run refresh_tokens themselves; take it before the state lock, not while holding
// it.
net::awaitable<async::AsyncLockGuard> CloudApiClient::lock_refresh() const { co_return co_await shared_->refresh_lock.lock(); }

// Example: two calls are rejected with token T1. The first gets the lock and renews to T2; the
// second then reads T2, sees that it differs from T1 and returns it without another exchange.
net::awaitable<Result<std::string, CloudError>> CloudApiClient::authorized(std::string rejected,
                                                                           std::uint64_t generation) const {
    auto refresh = co_await shared_->refresh_lock.lock();
    std::string stored;
    {
        auto checked = co_await check_session(generation);
        if (!checked.ok()) co_return Err(std::move(checked).error());
        const auto& credentials = checked.value()->credentials;
        if (!credentials || credentials->access_token.empty()) co_return Err(authentication_required());
        stored = credentials->access_token;
    }
    if (stored != rejected) co_return stored;
    co_return co_await refresh_tokens(true);
}

// Three outcomes: new tokens are stored and persisted; a 401 or 403 ends the session; any other
// failure leaves the stored tokens alone, so a later call can try again.
net::awaitable<Result<std::string, CloudError>> CloudApiClient::refresh_tokens(bool publish_reason) const {
    std::string sent;
    {
        auto locked = co_await shared_->store.lock();
        if (!locked->credentials) co_return Err(authentication_required());
        // Kept for comparison after the exchange, during which the state is unlocked and the
        // credentials may be replaced or cleared.
        sent = locked->credentials->refresh_token;
    }
    json::value body = json::object{{"refreshToken", sent}};
    // Goes through send, not request: there a 401 would lead into authorized, which would wait for
    // the refresh_lock the caller already holds.
    auto answer = co_await send("POST", "/api/v1/auth/refresh", std::nullopt, body);
    if (!answer.ok()) co_return Err(std::move(answer).error());
    const unsigned status = answer.value().status;

    std::optional<CloudError> refusal;
    if (status == 401) refusal = authentication_required();
    else if (status == 403) refusal = decode_error_body(status, answer.value().body);
    else if (status < 200 || status > 299) co_return Err(decode_error_body(status, answer.value().body));

    if (!refusal) {
        // Read from the body's text, so that a repeated member fails with its position; an empty
        // body reads as null, which is no answer.
        const std::string& text = answer.value().body;
        auto auth = text.empty() ? protocol::AuthResponse::from_value(json::value(nullptr))
                                 : protocol::AuthResponse::from_json(text);
        if (!auth.ok()) co_return Err(undecodable_answer(status, auth.error().display()));
        {
            auto locked = co_await shared_->store.lock();
            // Credentials cleared during the exchange mean the session ended; storing the answer
            // would bring it back.
            if (!locked->credentials) co_return Err(authentication_required());
            // Someone else stored newer tokens meanwhile, so this answer is dropped and theirs is
            // used.
            if (locked->credentials->refresh_token != sent) co_return locked->credentials->access_token;
            auto& read = auth.value();
            state::CloudCredentials fresh;
            fresh.access_token = read.access_token;
            fresh.refresh_token = read.refresh_token;
            const std::int64_t now_s = now_ms() / 1000;
            // At 1700000000 with a lifetime of 3600 this stores 1700003600. A clock at or before
            // the epoch leaves just the lifetime.
            fresh.expires_at_unix = now_s <= 0 ? read.expires_in : expiry_after(now_s, read.expires_in);
            fresh.session = read.to_session();
            locked->credentials = std::move(fresh);
        }
        // Runs after the state lock is released. If it fails, the caller gets an error although
        // the new tokens are already in use in memory.
        auto saved = co_await shared_->store.persist();
        if (!saved.ok()) co_return Err(persistence_error(saved.error().display()));
        co_return auth.value().access_token;
    }

    {
        auto locked = co_await shared_->store.lock();
        const auto& credentials = locked->credentials;
        // The refusal concerns the token that was sent. If another pair has replaced it, that
        // session is still good and must not be ended.
        if (credentials && credentials->refresh_token != sent && !credentials->access_token.empty()) {
            co_return credentials->access_token;
        }
    }
    std::optional<protocol::ErrorReason> reason;
    {
        auto locked = co_await shared_->store.lock();
        // With no credentials left there is no session to revoke, so `reason` stays empty and no
        // session_revoked event goes out.
        if (publish_reason && locked->credentials) {
            const auto mapped = refusal->rpc_reason();
            if (mapped == protocol::ErrorReason::account_disabled) reason = protocol::ErrorReason::account_disabled;
            else if (mapped == protocol::ErrorReason::device_untrusted) reason = protocol::ErrorReason::device_untrusted;
            else reason = protocol::ErrorReason::session_expired;
        }
    }
    auto ended = co_await end_session(std::nullopt, reason);
    if (!ended.ok()) co_return Err(std::move(ended).error());
    co_return Err(std::move(*refusal));
}

net::awaitable<Result<void, CloudError>> CloudApiClient::end_session(std::optional<std::uint64_t> generation,
                                                                     std::optional<protocol::ErrorReason> reason) const {
    {
        // Declared outside the branches so that the lock from either one lasts to the end of the
        // block, covering the state change and its events together.
        std::optional<state::AgentStateLock> held;
        if (generation) {
            auto checked = co_await check_session(*generation);
            if (!checked.ok()) co_return Err(std::move(checked).error());
            held.emplace(std::move(checked).value());
        } else {
            held.emplace(co_await shared_->store.lock());
        }
        auto& state = held->get();
        advance_generation();
        state.credentials.reset();
        state.switch_account(std::nullopt);
        if (shared_->hub) {
            auto& hub = *shared_->hub;
            // Published ahead of session_changed, so subscribers learn why before they see the
            // session gone. The empty lists that follow clear the tasks and devices of the old
            // account.
            if (reason) hub.publish(protocol::AgentEvent::session_revoked(*reason));
            hub.publish(protocol::AgentEvent::session_changed(std::nullopt));
            hub.publish(protocol::AgentEvent::remote_tasks_changed({}));
            hub.publish(protocol::AgentEvent::cloud_devices_changed({}));
            // Reads the sync state after switch_account, so the event describes the state without
            // an account.
            hub.publish(protocol::AgentEvent::sync_changed(state.sync));
        }
    }
    // The session has already ended in memory and the events are out; a failure here reports only
    // that the change was not saved.
    auto saved = co_await shared_->store.persist();
    if (!saved.ok()) co_return Err(persistence_error(saved.error().display()));
    co_return Result<void, CloudError>{};
}

net::awaitable<Result<void, CloudError>> CloudApiClient::end_local_session_if_current(std::uint64_t generation) const {
    // Waits for a renewal under way to finish, so the two do not interleave. If that renewal ended
    // the session itself, the generation no longer matches and the caller gets the session-changed
    // error.
    auto refresh = co_await shared_->refresh_lock.lock();
    co_return co_await end_session(generation, std::nullopt);
}

// Expiry is not considered: an access token past its time still counts, since a 401 leads to its
// renewal.
net::awaitable<bool> CloudApiClient::is_signed_in() const {
    auto locked = co_await shared_->store.lock();
    const auto& credentials = locked->credentials;
    co_return credentials && !credentials->access_token.empty() && !credentials->refresh_token.empty();
}

net::awaitable<std::optional<std::string>> CloudApiClient::current_account_id() const {
    auto locked = co_await shared_->store.lock();
    const auto& credentials = locked->credentials;
    // Credentials can exist without session details; that case gives no account id, just like
    // being signed out.
    if (!credentials || !credentials->session) co_return std::nullopt;
    co_return credentials->session->user.id;
}

}  // namespace quorvale::agent::cloud
