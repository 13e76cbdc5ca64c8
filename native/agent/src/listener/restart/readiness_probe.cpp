// readiness_probe.cpp: proof that a freshly bound listener really serves the gateway.
// Every step shares one deadline; whatever fails after it passed is reported as the time-out.
#include "listener/restart/readiness_probe.hpp"

#include "listener/admission.hpp"
#include "listener/transport.hpp"
#include "base/text.hpp"
#include "protocol/hello.hpp"
#include "protocol/rpc.hpp"
#include "program/version.hpp"

namespace quorvale::agent::listener::restart {

namespace {

// Opens a WebSocket to the listener's `/rpc`, sends one hello request and judges the first message
// that comes back. probe_readiness fixes the deadline, adjusts the address and checks the token,
// then run_probe takes the network steps in order and leaves at the first failure. reply_text and
// check_hello_reply turn the message into a verdict. No state is kept between probes.
constexpr std::string_view kTimedOut = "gateway authenticated readiness timed out";

// Lowest and highest version are the same, so the listener has no other version to choose. The
// request id 1 must stay equal to the one check_hello_reply expects.
std::string hello_request_text() {
    protocol::ClientHello hello;
    hello.client_name = std::string(kReadinessClientName);
    hello.client_version = std::string(program::kAgentVersion);
    hello.min_protocol_version = protocol::kProtocolVersion;
    hello.max_protocol_version = protocol::kProtocolVersion;
    hello.requested_role = protocol::PeerRole::agent;
    protocol::RpcRequest request;
    request.id = protocol::RequestId(std::int64_t{1});
    request.method = std::string(protocol::kHelloMethod);
    request.params = hello.to_value();
    std::string text;
    request.write_json(text);
    return text;
}

// The reply as text: a text message as it is, a binary one as UTF-8, a close frame as its reason.
Result<std::string, Error> reply_text(const WsConnection::Message& message) {
    using Kind = WsConnection::Message::Kind;
    // A close frame's reason goes on as if it were the reply, so it is check_hello_reply that has
    // to turn it down.
    switch (message.kind) {
        case Kind::end: return Err(Error::message("gateway closed before hello"));
        case Kind::binary:
        case Kind::ping:
        case Kind::pong:
            if (!text::is_valid_utf8(message.data)) return Err(Error::message("gateway hello reply is not valid UTF-8"));
            return message.data;
        case Kind::text:
        case Kind::close: return message.data;
    }
    return Err(Error::message("gateway closed before hello"));
}

Result<void, Error> check_hello_reply(const std::string& text) {
    auto response = protocol::RpcResponse::deserialize(text);
    if (!response.ok()) return Err(Error(response.error()));
    const auto* success = std::get_if<protocol::RpcSuccessResponse>(&response->value);
    // An error response leaves success null, and a success with another id does not answer our
    // request; both count as a rejection.
    if (success == nullptr || success->id != protocol::RequestId(std::int64_t{1})) {
        return Err(Error::message("replacement listener rejected official hello"));
    }
    auto hello = protocol::ServiceHello::deserialize(success->result);
    if (!hello.ok()) return Err(Error(hello.error()));
    if (hello->role != protocol::PeerRole::agent || hello->protocol_version != protocol::kProtocolVersion) {
        return Err(Error::message("replacement listener returned an incompatible hello"));
    }
    return {};
}

// agent_token is a reference held across suspensions, so the caller must keep the string alive
// until this ends; probe_readiness does so by awaiting it with its own copy.
net::awaitable<Result<void, Error>> run_probe(SocketAddress address, const std::string& agent_token,
                                              std::chrono::steady_clock::time_point deadline) {
    HeaderList headers;
    headers.add("authorization", "Bearer " + agent_token);
    std::string target = "/rpc";
    auto client = co_await ws_connect(address, std::move(target), std::move(headers), deadline);
    if (!client.ok()) co_return Err(std::move(client).error());
    auto& connection = **client;
    std::string hello = hello_request_text();
    auto sent = co_await connection.send_text(std::move(hello));
    if (!sent.ok()) co_return sent;
    auto message = co_await connection.read();
    if (!message.ok()) co_return Err(std::move(message).error());
    auto text = reply_text(*message);
    if (!text.ok()) co_return Err(std::move(text).error());
    auto checked = check_hello_reply(*text);
    if (!checked.ok()) co_return checked;
    co_await connection.close();
    co_return Result<void, Error>{};
}

}  // namespace

net::awaitable<Result<void, Error>> probe_readiness(SocketAddress address, std::string agent_token,
                                                    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A wildcard address says where to listen, not where to connect. Only this function's copy
    // changes.
    if (address.ip.is_unspecified()) address.ip = address.ip.loopback_of_family();
    // A token with control characters cannot travel in a header at all.
    if (!is_usable_header_text(agent_token)) {
        co_return Err(Error::message("agent token is not a valid header value"));
    }
    auto outcome = co_await run_probe(address, agent_token, deadline);
    // With a limit of 2000 ms, a failure at 300 ms keeps its own text and one at 2100 ms becomes
    // the time-out. A success that arrives late still counts.
    if (!outcome.ok() && std::chrono::steady_clock::now() >= deadline) {
        co_return Err(Error::message(std::string(kTimedOut)));
    }
    co_return outcome;
}

}  // namespace quorvale::agent::listener::restart
