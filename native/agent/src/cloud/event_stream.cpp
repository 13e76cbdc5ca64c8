// event_stream.cpp: opening a cloud event stream and splitting its body into lines.
// Nothing is logged or retried here apart from the one repetition after a 401; the callers
// decide on reconnection and back-off.
#include "cloud/event_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/clock.hpp"
#include "http_client/factories.hpp"

namespace quorvale::agent::cloud {

namespace {

// An error answer's body is read only this far for its code and message.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

net::awaitable<Result<std::string, CloudError>> stored_token(const CloudApiClient& client, std::uint64_t generation) {
    auto checked = co_await client.check_session(generation);
    if (!checked) co_return Err(std::move(checked).error());
    const auto& credentials = checked.value()->credentials;
    if (!credentials || credentials->access_token.empty()) co_return Err(authentication_required());
    co_return credentials->access_token;
}

net::awaitable<Result<void, CloudError>> still_current(const CloudApiClient& client, std::uint64_t generation) {
    auto checked = co_await client.check_session(generation);
    if (!checked) co_return Err(std::move(checked).error());
    co_return Result<void, CloudError>{};
}

// The answer when its status is a success, else the error its body describes.
net::awaitable<Result<http_client::ResponseStream, CloudError>> expect_success(http_client::ResponseStream answer) {
    const long status = answer.status();
    if (status >= 200 && status <= 299) co_return std::move(answer);
    std::string body;
    for (;;) {
        auto piece = co_await answer.next();
        if (!piece || !piece->has_value()) break;
        body += **piece;
        if (body.size() >= kErrorBodyLimit) break;
    }
    co_return Err(decode_error_body(static_cast<unsigned>(status), body));
}

std::int64_t wall_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

net::awaitable<Result<http_client::ResponseStream, CloudError>> build_event_stream_request(
    const CloudApiClient& client, const std::string& path, std::uint64_t generation, const std::string& token) {
    const DeviceIdentity identity = co_await client.device_identity();
    auto http = co_await http_client::shared_client(client.stream_http_client());
    if (!http) {
        CloudError error;
        error.code = "internal";
        error.message = "cloud stream client: " + http.error().display();
        co_return Err(std::move(error));
    }
    if (auto current = co_await still_current(client, generation); !current) co_return Err(std::move(current).error());

    http_client::Request request;
    request.method = "GET";
    request.url = client.base_url() + path;
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.headers.emplace_back("Accept", "text/event-stream");
    request.headers.emplace_back("X-Quorvale-Device-Id", identity.device_id);
    request.headers.emplace_back("X-Quorvale-Device-Name", identity.device_name);
    request.headers.emplace_back("X-Quorvale-Platform", identity.platform);
    request.headers.emplace_back("X-Quorvale-Version", std::string(kAgentVersion));

    const std::int64_t sent = wall_ms();
    auto opened = co_await async::with_timeout(async::system_clock(), kStreamHeadLimit, http.value().open(std::move(request)));
    if (!opened) co_return Err(transport_error("cloud SSE response headers timeout"));
    if (!*opened) co_return Err(transport_error(format_error_chain(opened->error())));
    http_client::ResponseStream answer = std::move(*opened).value();
    const std::int64_t arrived = wall_ms();
    const auto* date = answer.head().header("Date");
    client.sample_clock_offset(date ? std::optional<std::string_view>(*date) : std::nullopt, sent, arrived);
    co_return std::move(answer);
}

net::awaitable<Result<http_client::ResponseStream, CloudError>> open_event_stream(const CloudApiClient& client,
                                                                                   std::string path,
                                                                                   std::uint64_t generation) {
    auto token = co_await stored_token(client, generation);
    if (!token) co_return Err(std::move(token).error());
    auto answer = co_await build_event_stream_request(client, path, generation, token.value());
    if (!answer) co_return Err(std::move(answer).error());
    if (answer.value().status() == 401) {
        // The refused answer goes before the renewal, so its connection is not held meanwhile.
        { auto refused = std::move(answer).value(); }
        auto renewed = co_await client.authorized(token.value(), generation);
        if (!renewed) co_return Err(std::move(renewed).error());
        if (auto current = co_await still_current(client, generation); !current) co_return Err(std::move(current).error());
        answer = co_await build_event_stream_request(client, path, generation, renewed.value());
        if (!answer) co_return Err(std::move(answer).error());
    }
    auto accepted = co_await expect_success(std::move(answer).value());
    if (!accepted) co_return Err(std::move(accepted).error());
    if (auto current = co_await still_current(client, generation); !current) co_return Err(std::move(current).error());
    co_return std::move(accepted).value();
}

bool EventLineBuffer::append(std::string_view chunk) {
    buffer_.append(chunk.data(), chunk.size());
    if (buffer_.size() <= limit_) return true;
    return buffer_.find('\n', scanned_) != std::string::npos;
}

std::optional<std::string> EventLineBuffer::next_line() {
    const auto end = buffer_.find('\n', scanned_);
    if (end == std::string::npos) {
        scanned_ = buffer_.size();
        return std::nullopt;
    }
    std::string line = buffer_.substr(0, end + 1);
    buffer_.erase(0, end + 1);
    scanned_ = 0;
    return line;
}

}  // namespace quorvale::agent::cloud
