// cloud_port.cpp: the cloud client as the cloud-notification service uses it.
#include <utility>

#include <boost/json/serialize.hpp>

#include "cloud_notify/service.hpp"

namespace quorvale::agent::cloud_notify {

namespace {

// Serves the notification service's cloud interface from one `CloudApiClient`. Account requests
// name a session generation and run on a clone bound to it, while public requests use the held
// client directly. The text requests return the body as it was received, once it has passed the
// same check as a parsed answer. The `NotifyCloud` versions near the end are the fallback for
// implementations that do not override them: they make the parsed request and serialize its value.
class NotifyClientPort final : public NotifyCloud {
public:
    explicit NotifyClientPort(cloud::CloudApiClient client) : client_(std::move(client)) {}

    net::awaitable<bool> is_signed_in() override { return client_.is_signed_in(); }
    std::uint64_t generation() const override { return client_.current_generation(); }
    async::WatchReceiver<std::uint64_t> session_changes() const override { return client_.watch_generation(); }

    net::awaitable<Result<json::value, CloudError>> request(std::string method, std::string path,
                                                            std::optional<json::value> body,
                                                            std::uint64_t generation) override {
        const cloud::CloudApiClient bound = client_.clone(generation);
        // Awaited here because `bound` lives in this coroutine's frame; returning the awaitable
        // directly would destroy the clone before the request ran.
        co_return co_await bound.request(std::move(method), std::move(path), std::move(body));
    }

    net::awaitable<Result<json::value, CloudError>> public_request(std::string method, std::string path) override {
        return client_.post_public(std::move(method), std::move(path), std::nullopt);
    }

    net::awaitable<Result<std::string, CloudError>> request_text(std::string method, std::string path,
                                                                 std::optional<json::value> body,
                                                                 std::uint64_t generation) override {
        const cloud::CloudApiClient bound = client_.clone(generation);
        co_return successful_text(co_await bound.request_answer(std::move(method), std::move(path), std::move(body)));
    }

    net::awaitable<Result<std::string, CloudError>> public_request_text(std::string method, std::string path) override {
        // `method` and `path` are passed without a move and stay alive in this frame until the
        // answer is in.
        co_return successful_text(co_await client_.send(method, path, std::nullopt, std::nullopt));
    }

    net::awaitable<Result<std::shared_ptr<void>, CloudError>> session_guard(std::uint64_t generation) override {
        auto held = co_await client_.session_guard(generation);
        if (!held.ok()) co_return Err(std::move(held).error());
        // The lock moves to the heap and its type is erased, so the holder need not know it. A
        // `shared_ptr<void>` made this way still runs the lock's own destructor when the last copy
        // goes, so the state stays locked for as long as any copy is kept.
        co_return std::static_pointer_cast<void>(std::make_shared<state::AgentStateLock>(std::move(held).value()));
    }

private:
    // The body of a success answer that is JSON; the error of any other, as a parsed request gives.
    static Result<std::string, CloudError> successful_text(Result<cloud::CloudApiClient::Answer, CloudError> answer) {
        if (!answer.ok()) return Err(std::move(answer).error());
        // `read_response` is used for its verdict alone: the parsed value is thrown away and the
        // original text is returned.
        if (auto value = cloud::CloudApiClient::read_response(answer.value()); !value.ok()) return Err(std::move(value).error());
        return std::move(answer.value().body);
    }

    cloud::CloudApiClient client_;
};

}  // namespace

// The text is written anew from the parsed value, so it need not match what the cloud sent: `{
// "a": 1 }` comes out as `{"a":1}`. An implementation whose callers need the exact body has to
// override this.
net::awaitable<Result<std::string, CloudError>> NotifyCloud::request_text(std::string method, std::string path,
                                                                          std::optional<json::value> body,
                                                                          std::uint64_t generation) {
    auto answer = co_await request(std::move(method), std::move(path), std::move(body), generation);
    if (!answer.ok()) co_return Err(std::move(answer).error());
    co_return json::serialize(answer.value());
}

net::awaitable<Result<std::string, CloudError>> NotifyCloud::public_request_text(std::string method, std::string path) {
    auto answer = co_await public_request(std::move(method), std::move(path));
    if (!answer.ok()) co_return Err(std::move(answer).error());
    co_return json::serialize(answer.value());
}

std::shared_ptr<NotifyCloud> cloud_port(cloud::CloudApiClient client) {
    return std::make_shared<NotifyClientPort>(std::move(client));
}

}  // namespace quorvale::agent::cloud_notify
