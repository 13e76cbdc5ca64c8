// fake_engine.hpp: an in-memory engine client for the tests of the subsystems that call the engine.
// Records every call; answers from a handler per method, else from the method's queue, else from
// the shared queue, else with `unscripted`.
// A reply scripted as error data reaches call_value() as an error object with that data and no message.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "async/notify.hpp"
#include "async/rw_cell.hpp"
#include "daemon_client/engine_client.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::testing {

// FakeEngine: while unlinked every call fails at once with the client's "daemon unavailable" object
// ({code unavailable, retryable true}) and the HTTP service has no address; set_linked(true) counts
// a link-up on link_ups(). A call of the method named by hold() waits for release() after
// it has been recorded, so a test can look at the moment a call is in flight.
class FakeEngine final : public daemon_client::EngineClient {
public:
    using Reply = Result<boost::json::value, protocol::RpcErrorData>;
    using Handler = std::function<Reply(const std::optional<boost::json::value>& params)>;
    // A reply whose error is the whole object, message included.
    using ObjectReply = Result<boost::json::value, protocol::RpcErrorObject>;
    using ObjectHandler = std::function<ObjectReply(const std::optional<boost::json::value>& params)>;
    // A handler that may wait before it answers (a daemon that never answers, say).
    using AsyncHandler = std::function<boost::asio::awaitable<Reply>(const std::optional<boost::json::value>& params)>;

    struct Call {
        std::string method;
        std::optional<boost::json::value> params;
    };

    FakeEngine() = default;
    // `unscripted` answers the calls that neither a handler nor a queued reply takes.
    explicit FakeEngine(Reply unscripted) : unscripted(std::move(unscripted)) {}

    // The answer to `method` for as long as the fake lives.
    void on(std::string method, Handler handler) {
        on_object(std::move(method), [handler = std::move(handler)](const std::optional<boost::json::value>& params) {
            return with_object(handler(params));
        });
    }
    void on_object(std::string method, ObjectHandler handler) {
        std::lock_guard lock(mutex_);
        async_handlers_.erase(method);
        handlers_[std::move(method)] = std::move(handler);
    }
    void on_async(std::string method, AsyncHandler handler) {
        std::lock_guard lock(mutex_);
        handlers_.erase(method);
        async_handlers_[std::move(method)] = std::move(handler);
    }
    // The answer text of every call_text() of `method` (call_value() of it answers as scripted
    // otherwise), so that an answer may repeat a member as no parsed value can.
    void on_text(std::string method, std::string result_text) {
        std::lock_guard lock(mutex_);
        text_answers_[std::move(method)] = std::move(result_text);
    }
    // The answer to the next call of a method that has no handler.
    void push_reply(Reply reply) { push_object_reply(with_object(std::move(reply))); }
    void push_object_reply(ObjectReply reply) {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reply));
    }
    // The answer to the next call of `method` when it has no handler; before the shared queue.
    void push_reply_for(std::string method, ObjectReply reply) {
        std::lock_guard lock(mutex_);
        method_replies_[std::move(method)].push_back(std::move(reply));
    }
    // Calls of `method` wait until release() once they have been recorded.
    void hold(std::string method) {
        std::lock_guard lock(mutex_);
        held_ = std::move(method);
    }
    // Lets one held call go on; a release before the call waits is kept for it.
    void release() { gate_.notify_one(); }
    void set_linked(bool linked) {
        {
            std::lock_guard lock(mutex_);
            linked_ = linked;
        }
        if (linked) link_up_count_.send_if_modified([](std::uint64_t& count) {
            ++count;
            return true;
        });
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Call> calls_of(std::string_view method) const {
        std::vector<Call> out;
        for (auto& call : calls()) {
            if (call.method == method) out.push_back(call);
        }
        return out;
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (auto& call : calls()) out.push_back(call.method);
        return out;
    }
    // Every call as "method params", the params written compactly ("-" when absent).
    std::vector<std::string> call_lines() const {
        std::vector<std::string> out;
        for (auto& call : calls()) {
            out.push_back(call.method + " " + (call.params ? boost::json::serialize(*call.params) : "-"));
        }
        return out;
    }

    // The answer to a method with neither a handler nor a queued reply.
    Reply unscripted = Err(protocol::RpcErrorData{protocol::RpcErrorCode::unsupported, false});
    // The daemon URL the client connects to.
    std::string url = "ws://127.0.0.1:9/rpc";

    // The engine's HTTP service: the address handed out while linked, and the answer to each POST.
    struct Post {
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::size_t body_size = 0;
    };
    std::optional<daemon_client::DaemonHttpAccess> endpoint =
        daemon_client::DaemonHttpAccess{"http://127.0.0.1:17801", "daemon-http-credential"};
    std::function<Result<daemon_client::HttpAnswer, std::string>(const std::string& url, const std::string& body)> post_reply;
    std::vector<Post> posts;

    // EngineClient
    boost::asio::awaitable<ObjectReply> call_value(std::string method, std::optional<boost::json::value> params) override {
        std::optional<ObjectReply> reply;
        ObjectHandler handler;
        AsyncHandler async_handler;
        bool held = false;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({method, params});
            if (!linked_) co_return Err(unavailable());
            if (auto found = handlers_.find(method); found != handlers_.end()) {
                handler = found->second;
            } else if (auto waits = async_handlers_.find(method); waits != async_handlers_.end()) {
                async_handler = waits->second;
            } else if (auto queued = method_replies_.find(method);
                       queued != method_replies_.end() && !queued->second.empty()) {
                reply.emplace(std::move(queued->second.front()));
                queued->second.pop_front();
            } else if (!replies_.empty()) {
                reply.emplace(std::move(replies_.front()));
                replies_.pop_front();
            }
            held = held_ == method;
        }
        if (held) co_await gate_.notified();
        if (handler) co_return handler(params);
        if (async_handler) {
            // The handler stays in this frame while its coroutine runs, which may refer to it.
            auto pending = async_handler(params);
            auto answer = co_await std::move(pending);
            co_return with_object(std::move(answer));
        }
        if (reply) co_return std::move(*reply);
        co_return with_object(unscripted);
    }
    boost::asio::awaitable<Result<std::string, protocol::RpcErrorObject>> call_text(
        std::string method, std::optional<boost::json::value> params) override {
        std::optional<std::string> text;
        {
            std::lock_guard lock(mutex_);
            if (auto found = text_answers_.find(method); linked_ && found != text_answers_.end()) {
                calls_.push_back({method, params});
                text = found->second;
            }
        }
        if (text) co_return std::move(*text);
        co_return co_await EngineClient::call_text(std::move(method), std::move(params));
    }
    bool is_linked() const override {
        std::lock_guard lock(mutex_);
        return linked_;
    }
    async::WatchReceiver<std::uint64_t> link_ups() const override { return link_up_count_.subscribe(); }
    std::string current_url() const override {
        std::lock_guard lock(mutex_);
        return url;
    }
    daemon_client::DaemonHttpEndpoint http_endpoint() const override {
        std::optional<daemon_client::DaemonHttpAccess> access;
        {
            std::lock_guard lock(mutex_);
            if (linked_) access = endpoint;
        }
        auto cell = std::make_shared<async::RwCell<std::optional<daemon_client::DaemonHttpAccess>>>(std::move(access));
        return daemon_client::DaemonHttpEndpoint(std::move(cell), std::make_shared<Poster>(const_cast<FakeEngine&>(*this)));
    }

    // An engine refusal with a message and the data {code, retryable, field}.
    static protocol::RpcErrorObject domain_error(protocol::RpcErrorCode code, bool retryable = false,
                                                 std::optional<std::string> field = std::nullopt) {
        return protocol::RpcErrorObject{.code = protocol::kDomainErrorCode,
                                        .message = "refused",
                                        .data = protocol::RpcErrorData{.code = code, .retryable = retryable, .field = field}};
    }
    // The daemon client's own answer while no link is up.
    static protocol::RpcErrorObject unavailable() {
        return protocol::RpcErrorObject{.code = protocol::kDomainErrorCode,
                                        .message = "daemon unavailable",
                                        .data = protocol::RpcErrorData{protocol::RpcErrorCode::unavailable, true}};
    }
    // A reply scripted as error data, as the daemon would send it: an error object carrying the data.
    static ObjectReply with_object(Reply reply) {
        if (reply.ok()) return std::move(reply).value();
        return Err(protocol::RpcErrorObject{.code = protocol::kDomainErrorCode, .message = {}, .data = reply.error()});
    }

private:
    // The engine's HTTP service as the fake plays it: POSTs are recorded and answered by post_reply.
    class Poster final : public daemon_client::DaemonHttpClient {
    public:
        explicit Poster(FakeEngine& engine) : engine_(engine) {}
        boost::asio::awaitable<Result<daemon_client::HttpAnswer, std::string>> post(
            std::string url, daemon_client::HeaderPairs headers, std::string body) override {
            {
                std::lock_guard lock(engine_.mutex_);
                engine_.posts.push_back({url, headers, body.size()});
            }
            if (!engine_.post_reply) co_return Err(std::string("no HTTP server"));
            co_return engine_.post_reply(url, body);
        }
        boost::asio::awaitable<Result<daemon_client::StreamedHttpAnswer, std::string>> get(
            std::string, daemon_client::HeaderPairs) override {
            co_return Err(std::string("no HTTP server"));
        }

    private:
        FakeEngine& engine_;
    };

    mutable std::mutex mutex_;
    std::map<std::string, ObjectHandler, std::less<>> handlers_;
    std::map<std::string, AsyncHandler, std::less<>> async_handlers_;
    std::map<std::string, std::string, std::less<>> text_answers_;
    std::map<std::string, std::deque<ObjectReply>, std::less<>> method_replies_;
    std::deque<ObjectReply> replies_;
    std::vector<Call> calls_;
    std::string held_;
    bool linked_ = true;
    async::Notify gate_;
    async::WatchSender<std::uint64_t> link_up_count_ = async::watch<std::uint64_t>(0).first;
};

}  // namespace quorvale::agent::testing
