// wire.cpp: the call path on the daemon link: request texts, frame reading and call answers.
// A frame the client cannot place ends the link: the next link reloads everything, so nothing
// half-understood is ever passed on.
#include "daemon_client/wire.hpp"

#include <limits>

#include <boost/json/serialize.hpp>

#include "protocol/tape_reuse.hpp"

namespace quorvale::agent::daemon_client {

// Sorts what arrives on the daemon link and brings each answer to the caller that waits for it. A
// request goes out under an id from the link's counter; receive_loop turns each incoming message
// into a response, an event or a lost link, and deliver_response matches a response to its pending
// entry by that id. Table pages have a shorter way, read straight from the frame's text, with a
// guess at the next cursor ahead of the full reading. When a link ends, the two fail functions
// answer the calls still in the table and those still queued.
std::int64_t LinkState::take_id() {
    const std::int64_t id = next_id;
    // Tested before the increment, because overflow of a signed integer is undefined.
    if (next_id < std::numeric_limits<std::int64_t>::max()) ++next_id;
    return id;
}

std::string request_text(protocol::RequestId id, std::string_view method, const std::optional<json::value>& params) {
    protocol::RpcRequest request;
    request.id = std::move(id);
    request.method = std::string(method);
    request.params = params;
    std::string out;
    request.write_json(out);
    return out;
}

namespace {

// A success answer to a call that asked for its result as text carries that text instead.
void keep_result_text(const std::string& text, protocol::RpcResponse& response, LinkState& state) {
    // With no text results awaited, which costs one look at the set, the frame is not searched
    // again.
    if (state.text_results.empty() || !response.is_success()) return;
    auto& success = std::get<0>(response.value);
    // A text id cannot be in the set of numbers, and std::get for the number would throw on it.
    if (success.id.is_text()) return;
    // The erase is test and removal in one: it returns 0 for a call that did not ask for text, and
    // a marked id is used up by its first success answer.
    if (state.text_results.erase(std::get<std::int64_t>(success.id.value)) == 0) return;
    // If the result's text cannot be taken out, the parsed result stays in place.
    if (auto result = protocol::RpcResponse::result_text(text)) success.result = json::string(std::move(*result));
}

Received classify_text(const std::string& text, LinkState& state) {
    auto notification = protocol::RpcNotification::from_text(text);
    // Events are tried first; a text that is no event notification falls through to the response
    // reading, and failing that too ends the link.
    if (notification.ok() && notification->method == protocol::kEventMethod) {
        if (!notification->params) {
            kLog.warn("daemon link dropped: event notification without params");
            return LinkLost{};
        }
        auto frame = protocol::EventFrame::deserialize(*notification->params);
        if (!frame.ok()) {
            kLog.warn("daemon link dropped: undecodable event frame", {{"error", frame.error().display()}});
            return LinkLost{};
        }
        return std::move(frame).value();
    }
    // A notification of any other method is not a response either, and reads as none.
    auto response = protocol::RpcResponse::deserialize(text);
    if (!response.ok()) {
        kLog.warn("daemon link dropped: undecodable response frame");
        return LinkLost{};
    }
    // Has to run before the response is moved out below, since it changes the result in place.
    keep_result_text(text, response.value(), state);
    return std::move(response).value();
}

}  // namespace

Received receive_loop(LinkMessage message, LinkState& state) {
    using Kind = LinkMessage::Kind;
    switch (message.kind) {
        case Kind::text:
            return classify_text(message.text, state);
        case Kind::end:
            kLog.warn("daemon link dropped: socket ended");
            return LinkLost{};
        case Kind::error:
            kLog.warn("daemon link dropped: receive failed", {{"error", message.text}});
            return LinkLost{};
        case Kind::close:
            // An empty std::function throws when called, so it is tested first. The answer only
            // sets the log level; the link is lost either way.
            if (state.quitting && state.quitting()) {
                kLog.info("daemon link closed by daemon", {{"code", message.close_code}, {"reason", message.text}});
            } else {
                kLog.warn("daemon link closed by daemon", {{"code", message.close_code}, {"reason", message.text}});
            }
            return LinkLost{};
        case Kind::pong:
        case Kind::binary:
        case Kind::ping:
            kLog.warn("daemon link dropped: unexpected non-text frame", {{"kind", frame_kind_ordinal(message.kind)}});
            return LinkLost{};
    }
    // Reached only by a kind outside the cases above.
    return LinkLost{};
}

std::optional<protocol::TablePage> page_answer(const LinkMessage& message, std::int64_t id,
                                               std::vector<protocol::Token>* spare, const protocol::PageRows* rows,
                                               protocol::TextTokens* made) {
    if (message.kind != LinkMessage::Kind::text) return std::nullopt;
    // Event frames come this way too: one without a result member is not worth reading twice.
    if (message.text.find(R"("result")") == std::string::npos) return std::nullopt;
    // Rows can be appended only when there is token room to read with; rows given without spare or
    // made are ignored and the page keeps its own.
    const bool onto_rows = rows && (spare || made);
    // Rows are appended while the answer is being read, before its id is checked. These lengths
    // let a page with the wrong id be cut off again: lists of 200 rows that grew to 300 go back to
    // 200.
    const auto before = onto_rows ? rows->lengths() : protocol::PageRows::Lengths{};
    auto answer = made        ? protocol::read_page_answer(message.text, *made,
                                                           onto_rows ? std::optional(*rows) : std::nullopt)
                  : onto_rows ? protocol::read_page_answer(message.text, *spare, *rows)
                  : spare     ? protocol::read_page_answer(message.text, *spare)
                              : protocol::TablePageAnswer::from_json(message.text);
    // A frame that does not read as a page is no error here; the caller still has its text.
    if (!answer.ok()) return std::nullopt;
    if (answer->id != protocol::RequestId(id)) {
        // Another call's page: its rows are not this load's.
        if (onto_rows) rows->cut_to(before);
        return std::nullopt;
    }
    return std::move(answer->result);
}

bool may_be_page_answer(std::string_view text) {
    // Looks at the first 64 bytes only, so the cost does not grow with the page. True means no
    // more than "maybe": a text that names its method later, or not at all, passes too.
    return text.substr(0, 64).find(R"("method")") == std::string_view::npos;
}

std::optional<std::string> guess_next_cursor(std::string_view text) {
    // The opening quote is part of the pattern, so a null cursor does not match.
    constexpr std::string_view kMember = R"("nextCursor":")";
    // The last member of a page of rows, so it is searched from the end.
    const auto found = text.rfind(kMember);
    // Searching backwards keeps the same words inside an earlier row from winning over the page's
    // own member.
    if (found == std::string_view::npos) return std::nullopt;
    const auto begin = found + kMember.size();
    const auto end = text.find('"', begin);
    if (end == std::string_view::npos) return std::nullopt;
    const auto cursor = text.substr(begin, end - begin);
    if (cursor.find('\\') != std::string_view::npos) return std::nullopt;
    return std::string(cursor);
}

void deliver_response(std::map<std::int64_t, async::OneshotSender<DaemonReply>>& pending,
                      protocol::RpcResponse response) {
    const bool success = response.is_success();
    // Points into the response, so nothing may be moved out of it until the number is copied. A
    // failure may carry no id, and then there is nobody to answer.
    const protocol::RequestId* id = success ? &std::get<0>(response.value).id
                                            : (std::get<1>(response.value).id ? &*std::get<1>(response.value).id
                                                                              : nullptr);
    if (!id || id->is_text()) return;
    const std::int64_t number = std::get<std::int64_t>(id->value);
    auto entry = pending.find(number);
    if (entry == pending.end()) return;
    // The entry leaves the table before the answer is sent, so a second answer with the same id
    // finds nothing and is dropped.
    auto reply = std::move(entry->second);
    pending.erase(entry);
    if (success) {
        if (!reply.send(DaemonReply(std::move(std::get<0>(response.value).result))).ok()) {
            kLog.trace("daemon caller dropped its successful response receiver", {{"id", number}});
        }
    } else {
        if (!reply.send(DaemonReply(Err(std::move(std::get<1>(response.value).error)))).ok()) {
            kLog.trace("daemon caller dropped its error response receiver", {{"id", number}});
        }
    }
}

void fail_pending_calls(std::map<std::int64_t, async::OneshotSender<DaemonReply>>& pending) {
    for (auto& [id, reply] : pending) {
        if (!reply.send(DaemonReply(Err(daemon_unavailable_error()))).ok()) {
            kLog.trace("pending daemon caller dropped its response receiver during disconnect", {{"id", id}});
        }
    }
    // Cleared after the loop, as erasing inside it would invalidate the iterator in use.
    pending.clear();
}

void fail_queued_calls(async::Receiver<DaemonCall>& requests) {
    for (;;) {
        auto call = requests.try_recv();
        // The first receive that yields nothing ends the loop, so calls queued while it runs are
        // answered too.
        if (!call.ok()) return;
        if (!call->reply.send(DaemonReply(Err(daemon_unavailable_error()))).ok()) {
            kLog.trace("queued daemon caller dropped its response receiver");
        }
    }
}

}  // namespace quorvale::agent::daemon_client
