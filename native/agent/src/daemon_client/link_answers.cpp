// link_answers.cpp: see link_answers.hpp.
#include "daemon_client/link_answers.hpp"

#include <utility>

#include "daemon_client/wire.hpp"
#include "protocol/rpc.hpp"

namespace quorvale::agent::daemon_client {

using protocol::RpcErrorCode;

// Waits for the answer to one request while a link is being opened, and sets aside the event
// frames that arrive before it. read_answer takes one message at a time, offers it to the page
// reader when a PageReading is given, then to keep_event, and only then parses it as a response.
// Events go into the caller's buffer in arrival order. A closed socket, an undecodable event or a
// full buffer ends the wait with an error.
void Replies::count(const LinkMessage& message) {
    if (!message.replied) return;
    ++written;
    // The first error stays; later failed replies still raise `written` but do not replace it.
    if (message.reply_error && !error) error = message.reply_error;
}

Result<bool, DaemonConnectError> keep_event(const LinkMessage& message, EventBuffer& events) {
    auto notification = protocol::RpcNotification::from_text(message.text);
    // Text that is no event goes back to the caller, whose response parser is where malformed text
    // fails.
    if (!notification.ok() || notification->method != protocol::kEventMethod) return false;
    if (!notification->params) return Err(DaemonConnectError::rejected(RpcErrorCode::protocol_incompatible));
    auto frame = protocol::EventFrame::deserialize(*notification->params);
    if (!frame.ok()) return Err(DaemonConnectError::rejected(RpcErrorCode::protocol_incompatible));
    // At the limit the wait fails; skipping the frame instead would leave a silent gap in the kept
    // events.
    if (events.size() >= kHandshakeBacklogLimit) return Err(DaemonConnectError::failed("handshake event backlog"));
    events.push_back(std::move(frame).value());
    return true;
}

net::awaitable<Result<json::value, DaemonConnectError>> read_answer(LinkSocket& socket, std::int64_t id,
                                                                    EventBuffer& events, PageReading* page_reading) {
    for (;;) {
        // Named before they are moved: g++ 12 destroys some temporaries of a co_await operand twice.
        AheadMessage next;
        if (page_reading) {
            auto read = co_await page_reading->ahead.read();
            next = std::move(read);
        } else {
            auto read = co_await socket.read();
            next.message = std::move(read);
        }
        const LinkMessage& message = next.message;
        if (page_reading) {
            page_reading->replies.count(message);
            auto& tokens = next.tokens;
            auto read = page_answer(message, id, &page_reading->spare, page_reading->rows, tokens ? &*tokens : nullptr);
            // The token storage goes back whether or not a page was found, so `tokens` must not be
            // read after this.
            if (tokens) page_reading->ahead.give_back(std::move(tokens->tape.tokens));
            if (read) {
                page_reading->page = std::move(read);
                co_return json::value();
            }
        }
        switch (message.kind) {
            case LinkMessage::Kind::end:
            case LinkMessage::Kind::close:
                co_return Err(DaemonConnectError::failed("daemon socket closed"));
            case LinkMessage::Kind::error:
                co_return Err(DaemonConnectError::failed(message.text));
            case LinkMessage::Kind::binary:
            case LinkMessage::Kind::ping:
            case LinkMessage::Kind::pong:
                continue;
            // This break leaves only the switch, so text alone gets past it; the `continue` above
            // goes on to the next message.
            case LinkMessage::Kind::text:
                break;
        }

        auto event = keep_event(message, events);
        if (!event.ok()) co_return Err(std::move(event).error());
        if (event.value()) continue;

        auto response = protocol::RpcResponse::deserialize(message.text);
        if (!response.ok()) co_return Err(DaemonConnectError::failed(response.error().display()));
        if (response->is_success()) {
            auto& success = std::get<protocol::RpcSuccessResponse>(response->value);
            // While waiting for id 7, a success for id 6 is passed over and the reading goes on.
            if (success.id == protocol::RequestId(id)) co_return std::move(success.result);
            continue;
        }
        auto& failure = std::get<protocol::RpcFailureResponse>(response->value);
        // A failure without an id cannot be matched to this request, so it is passed over as well.
        if (!failure.id || *failure.id != protocol::RequestId(id)) continue;
        // Error data from the daemon is passed on as it came; without it, the bare code becomes
        // either unsupported or internal.
        if (failure.error.data) co_return Err(DaemonConnectError::rejected(*failure.error.data));
        co_return Err(DaemonConnectError::rejected(failure.error.code == protocol::kMethodNotFoundCode
                                                       ? RpcErrorCode::unsupported
                                                       : RpcErrorCode::internal));
    }
}

}  // namespace quorvale::agent::daemon_client
