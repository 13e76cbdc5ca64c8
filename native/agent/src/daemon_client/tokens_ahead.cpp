// tokens_ahead.cpp: see tokens_ahead.hpp.
#include "daemon_client/tokens_ahead.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/blocking.hpp"
#include "daemon_client/wire.hpp"

namespace quorvale::agent::daemon_client {

namespace {

constexpr std::size_t kKeptRooms = 4;

bool ends_link(const LinkMessage& message) {
    return message.kind == LinkMessage::Kind::end || message.kind == LinkMessage::Kind::close ||
           message.kind == LinkMessage::Kind::error;
}

bool worth_making(const LinkMessage& message) {
    return message.kind == LinkMessage::Kind::text && message.text.size() >= TokensAhead::kWorthMaking &&
           may_be_page_answer(message.text);
}

// What one job works on. The job holds it, and with it the message: the tokens point into its
// text, which goes nowhere until the job ends, whoever still waits for it. A long text keeps its
// characters where they are when it is moved, and the reader checks that.
struct AheadJob {
    LinkMessage message;
    std::vector<protocol::Token> room;
    std::optional<protocol::TextTokens> tokens;
};

async::JoinHandle<AheadMessage> make_tokens(const async::Executor& executor, LinkMessage message,
                                            std::vector<protocol::Token> room) {
    auto state = std::make_shared<AheadJob>(AheadJob{std::move(message), std::move(room), std::nullopt});
    // Named lambdas, each awaited as a copy: g++ 12 destroys a lambda temporary of a co_await
    // expression twice.
    auto task = [state]() -> net::awaitable<AheadMessage> {
        auto job = [state] { state->tokens = protocol::tokens_of(state->message.text, std::move(state->room)); };
        co_await async::run_blocking(job);
        co_return AheadMessage{std::move(state->message), std::move(state->tokens)};
    };
    return async::spawn(executor, task);
}

}  // namespace

void TokensAhead::top_up(const async::Executor& executor) {
    while (!ended_ && waiting_.size() < ahead_) {
        auto message = socket_.try_read();
        if (!message) return;
        ended_ = ends_link(*message);
        if (worth_making(*message)) {
            std::vector<protocol::Token> room;
            if (!rooms_.empty()) {
                room = std::move(rooms_.back());
                rooms_.pop_back();
            }
            waiting_.emplace_back(make_tokens(executor, std::move(*message), std::move(room)));
        } else {
            waiting_.emplace_back(std::move(*message));
        }
    }
}

net::awaitable<AheadMessage> TokensAhead::read() {
    const auto executor = co_await net::this_coro::executor;
    top_up(executor);
    if (waiting_.empty()) {
        auto message = co_await socket_.read();
        ended_ = ends_link(message);
        top_up(executor);
        co_return AheadMessage{std::move(message), std::nullopt};
    }
    auto front = std::move(waiting_.front());
    waiting_.pop_front();
    // The slot it leaves is filled before this waits for its tokens.
    top_up(executor);
    if (auto* message = std::get_if<LinkMessage>(&front)) co_return AheadMessage{std::move(*message), std::nullopt};
    auto made = co_await std::get<async::JoinHandle<AheadMessage>>(front).join();
    if (!made.ok()) {
        // Only a job that threw (no memory) or a runtime shutting down: the message is gone with it.
        co_return AheadMessage{LinkMessage::of(LinkMessage::Kind::error, "table page lost: " + made.error().display()),
                               std::nullopt};
    }
    co_return std::move(made).value();
}

net::awaitable<std::vector<LinkMessage>> TokensAhead::rest() {
    std::vector<LinkMessage> rest;
    while (!waiting_.empty()) {
        auto front = std::move(waiting_.front());
        waiting_.pop_front();
        if (auto* message = std::get_if<LinkMessage>(&front)) {
            rest.push_back(std::move(*message));
            continue;
        }
        auto made = co_await std::get<async::JoinHandle<AheadMessage>>(front).join();
        if (made.ok()) rest.push_back(std::move(made).value().message);
    }
    co_return rest;
}

void TokensAhead::give_back(std::vector<protocol::Token> room) {
    if (rooms_.size() < kKeptRooms) rooms_.push_back(std::move(room));
}

}  // namespace quorvale::agent::daemon_client
