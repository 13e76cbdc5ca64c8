// session.cpp: one /jsonrpc WebSocket session. Three helper tasks feed one queue (the socket's
// messages, the host's task events, the revocation ticks) and the session takes one item at a time,
// so a reply, a notification and a revocation never overlap, and a message never waits behind a
// read that cannot be cancelled.
#include "jsonrpc_ws/session.hpp"

#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/channel.hpp"
#include "async/clock.hpp"
#include "async/task.hpp"
#include "aria2/records.hpp"
#include "jsonrpc/log_target.hpp"
#include "jsonrpc/parse.hpp"
#include "protocol/json_writer.hpp"
#include "server/host.hpp"

namespace quorvale::api::jsonrpc {

namespace {

namespace w = protocol::json_writer;

struct SessionInput {
    enum class Kind { tick, message, event, ended };
    Kind kind = Kind::tick;
    http::WsConnection::Message message;
    TaskEvent event;
};

// Room for one item of each helper, so a tick is never lost behind a message and an event.
constexpr std::size_t kSessionQueueCapacity = 4;

std::string_view notification_method(TaskEventKind kind) noexcept {
    switch (kind) {
        case TaskEventKind::Started: return "aria2.onDownloadStart";
        case TaskEventKind::Paused: return "aria2.onDownloadPause";
        case TaskEventKind::Removed: return "aria2.onDownloadStop";
        case TaskEventKind::Completed: return "aria2.onDownloadComplete";
        case TaskEventKind::Failed: return "aria2.onDownloadError";
        case TaskEventKind::BtCompleted: return "aria2.onBtDownloadComplete";
    }
    return "aria2.onDownloadError";
}

class JsonRpcWsSession {
public:
    JsonRpcWsSession(std::shared_ptr<http::WsConnection> connection, std::shared_ptr<LocalApiHost> host,
                     std::shared_ptr<const LocalApiConfig> config, async::Clock& clock)
        : connection_(std::move(connection)),
          host_(std::move(host)),
          config_(std::move(config)),
          clock_(clock),
          queue_(async::channel<SessionInput>(kSessionQueueCapacity)) {}

    net::awaitable<void> run() {
        const auto executor = co_await net::this_coro::executor;
        // Subscribed first: events published from here on reach this session.
        auto events = host_->subscribe_events();
        session_token_ = config_->token_snapshot();
        start_ticks(executor);
        start_reader(executor);
        start_events(executor, std::move(events));
        for (;;) {
            const bool more = co_await step();
            if (!more) break;
        }
        for (auto& helper : helpers_) helper.abort();
        connection_->shutdown();
    }

private:
    // The endpoint is on and the token is still the one the session started with.
    bool may_serve() const {
        if (!config_->switches().jsonrpc) return false;
        return *config_->token_snapshot() == *session_token_;
    }

    // A notification names another client's download: while a token is set, only a session that
    // sent it in a call hears of downloads. The session ends when the token changes, so a proof
    // holds for the token the session started with.
    bool may_notify() const { return session_token_->empty() || token_proved_; }

    net::awaitable<void> revoke() {
        // A bare Close: no status code, no reason. Named: g++ 12 destroys a temporary handed by
        // value to a coroutine twice.
        std::string no_reason;
        const bool sent = co_await connection_->write_close(0, std::move(no_reason));
        if (!sent) {
            kJsonRpcLog.warn("JSON-RPC websocket already disconnected during revocation",
                             {{"error", "the close frame could not be sent"}});
        }
    }

    // Handles one queued item; false once the session ends.
    net::awaitable<bool> step() {
        auto input = co_await queue_.second.recv();
        if (!input) co_return false;
        switch (input->kind) {
            case SessionInput::Kind::tick:
                if (may_serve()) co_return true;
                co_await revoke();
                co_return false;
            case SessionInput::Kind::message:
                co_return co_await answer(std::move(input->message.data));
            case SessionInput::Kind::event: {
                if (!may_notify()) co_return true;
                std::string text = notification_text(input->event);
                co_return co_await connection_->write_text(std::move(text));
            }
            case SessionInput::Kind::ended: co_return false;
        }
        co_return false;
    }

    net::awaitable<bool> answer(std::string text) {
        if (!may_serve()) {
            co_await revoke();
            co_return false;
        }
        http::KeyFailureGate* gate = config_->key_failures.get();
        const http::IpAddress peer = connection_->peer().ip;
        // An address that guessed too often on any route gets no more answers here either.
        if (gate != nullptr && !token_proved_ && gate->locked_out(peer)) co_return false;
        const auto token = config_->token_snapshot();
        std::string token_text = *token;
        bool token_refused = false;
        const bool proved_before = token_proved_;
        std::string reply = co_await parse_request(host_, std::move(token_text), std::move(text), false, &token_proved_,
                                                   &token_refused);
        if (gate != nullptr && !token->empty()) {
            if (token_proved_ && !proved_before) {
                gate->accepted(peer);
            } else if (token_refused && gate->refused(peer)) {
                co_return false;
            }
        }
        // Once it sent the token the client is no stranger: the listener stops counting it
        // against its caps and stops ending it for silence.
        if (token_proved_ && !proof_reported_) {
            proof_reported_ = true;
            connection_->proven();
        }
        co_return co_await connection_->write_text(std::move(reply));
    }

    void start_ticks(const async::Executor& executor) {
        auto ticks = [sender = queue_.first, &clock = clock_]() mutable -> net::awaitable<void> {
            for (;;) {
                // A tick that finds the queue full is dropped: the items ahead of it run the same check.
                (void)sender.try_send(SessionInput{.kind = SessionInput::Kind::tick});
                co_await clock.sleep_for(kRevocationCheckPeriod);
            }
        };
        helpers_.push_back(async::spawn(executor, std::move(ticks)));
    }

    void start_reader(const async::Executor& executor) {
        auto reader = [sender = queue_.first, connection = connection_]() mutable -> net::awaitable<void> {
            using Kind = http::WsConnection::Message::Kind;
            for (;;) {
                http::WsConnection::Message message = co_await connection->read();
                // Binary messages, pings and pongs get nothing; the transport answers pings.
                if (message.kind == Kind::binary || message.kind == Kind::ping || message.kind == Kind::pong) continue;
                const bool text = message.kind == Kind::text;
                SessionInput input{.kind = text ? SessionInput::Kind::message : SessionInput::Kind::ended,
                                   .message = std::move(message)};
                // A close, a read error or the end of the stream ends the session.
                const auto sent = co_await sender.send(std::move(input));
                if (!sent.ok() || !text) co_return;
            }
        };
        helpers_.push_back(async::spawn(executor, std::move(reader)));
    }

    void start_events(const async::Executor& executor, async::BroadcastReceiver<TaskEvent> events) {
        auto forward = [sender = queue_.first, events = std::move(events)]() mutable -> net::awaitable<void> {
            for (;;) {
                auto event = co_await events.recv();
                if (event.ok()) {
                    SessionInput input{.kind = SessionInput::Kind::event, .event = std::move(event).value()};
                    const auto sent = co_await sender.send(std::move(input));
                    if (!sent.ok()) co_return;
                    continue;
                }
                // Events lost to falling behind are skipped without notice.
                if (event.error().kind == async::ChannelErrc::lagged) continue;
                // The host's event channel closed: the session ends without a Close frame.
                SessionInput closed{.kind = SessionInput::Kind::ended};
                (void)co_await sender.send(std::move(closed));
                co_return;
            }
        };
        helpers_.push_back(async::spawn(executor, std::move(forward)));
    }

    std::shared_ptr<http::WsConnection> connection_;
    std::shared_ptr<LocalApiHost> host_;
    std::shared_ptr<const LocalApiConfig> config_;
    async::Clock& clock_;
    std::shared_ptr<const std::string> session_token_;
    bool token_proved_ = false;
    bool proof_reported_ = false;
    std::pair<async::Sender<SessionInput>, async::Receiver<SessionInput>> queue_;
    std::vector<async::JoinHandle<void>> helpers_;
};

}  // namespace

std::string notification_text(const TaskEvent& event) {
    std::string out = "{";
    w::field_name(out, "jsonrpc");
    w::string(out, "2.0");
    w::field_name(out, "method");
    w::string(out, notification_method(event.kind));
    w::field_name(out, "params");
    out += "[{";
    w::field_name(out, "gid");
    w::string(out, aria2::gid_for_task(event.task_id));
    out += "}]}";
    return out;
}

net::awaitable<void> serve_websocket(std::shared_ptr<http::WsConnection> connection, std::shared_ptr<LocalApiHost> host,
                                     std::shared_ptr<const LocalApiConfig> config, async::Clock& clock) {
    JsonRpcWsSession session(std::move(connection), std::move(host), std::move(config), clock);
    co_await session.run();
}

}  // namespace quorvale::api::jsonrpc

namespace quorvale::api::api_server {

net::awaitable<http::RouteOutcome> jsonrpc_websocket(LocalApiState state, RouteRequest request) {
    if (auto refused = http::check_upgrade_prerequisites(request.request)) co_return std::move(*refused);
    http::UpgradeAccepted accepted;
    accepted.message_limit = kApiBodyLimit;
    accepted.control_frames_end_reads = false;
    // Without a token there is nothing to prove; with one, a client that never sends it is held
    // only as long as any idle connection.
    accepted.proven = state.config->token_snapshot()->empty();
    accepted.run = [host = state.host, config = state.config](std::shared_ptr<http::WsConnection> connection) {
        return jsonrpc::serve_websocket(std::move(connection), host, config, async::system_clock());
    };
    co_return accepted;
}

}  // namespace quorvale::api::api_server
