// transport_ws_client.cpp: the socket test client's Beast code, compiled once for every suite that
// uses it (the gateway's socket tests and the whole-process tests).
#include "transport_ws_client.hpp"

namespace quorvale::agent::gateway::testing {

HttpReply http_exchange(std::uint16_t port, const std::string& request_text, bool head,
                        std::chrono::steady_clock::duration step) {
    client_net::io_context ioc;
    beast::tcp_stream stream(ioc);
    HttpReply reply;
    stream.expires_after(step);
    stream.async_connect(client_tcp::endpoint(client_net::ip::make_address("127.0.0.1"), port),
                         [&](beast::error_code ec) { reply.error = ec; });
    ioc.run();
    if (reply.error) return reply;
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(64 * 1024 * 1024);
    beast::flat_buffer buffer;
    ioc.restart();
    stream.expires_after(step);
    client_net::async_write(stream, client_net::buffer(request_text), [&](beast::error_code ec, std::size_t) {
        if (ec) {
            reply.error = ec;
            return;
        }
        http::async_read(stream, buffer, parser, [&](beast::error_code read_ec, std::size_t) { reply.error = read_ec; });
    });
    ioc.run();
    if (!reply.error) {
        auto response = parser.release();
        reply.status = response.result_int();
        reply.body = response.body();
        reply.headers = response.base();
    }
    return reply;
}

HttpReply http_call(std::uint16_t port, http::verb method, std::string target, const Headers& headers) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.prepare_payload();
    std::ostringstream text;
    text << request;
    return http_exchange(port, text.str(), method == http::verb::head);
}

struct WsTestClient::Connection {
    Connection() : ws(ioc) {}

    client_net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws;
    websocket::response_type response;
    // One buffer for every read: a fresh one per message cost an allocation of Beast's read size
    // and its first touch for each of the thousands of events a busy test reads.
    beast::flat_buffer read_buffer;
};

WsTestClient::WsTestClient(std::uint16_t port, const Headers& headers, std::string target)
    : connection_(std::make_unique<Connection>()) {
    auto& ws = connection_->ws;
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(kUpgradeStep);
    lowest.async_connect(client_tcp::endpoint(client_net::ip::make_address("127.0.0.1"), port),
                         [&](beast::error_code ec) { error_ = ec; });
    run();
    if (error_) return;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.insert(name, value);
    }));
    lowest.expires_after(kUpgradeStep);
    ws.async_handshake(connection_->response, "127.0.0.1:" + std::to_string(port), target,
                       [&](beast::error_code ec) { error_ = ec; });
    run();
}

WsTestClient::~WsTestClient() = default;

unsigned WsTestClient::status() const { return connection_->response.result_int(); }

std::string WsTestClient::response_header(std::string_view name) const {
    const auto& response = connection_->response;
    auto it = response.find(beast::string_view(name.data(), name.size()));
    return it == response.end() ? std::string() : std::string(it->value());
}

const std::string& WsTestClient::response_body() const { return connection_->response.body(); }

void WsTestClient::send(std::string_view text) {
    connection_->ws.text(true);
    write(text);
}

void WsTestClient::send_frames(std::string_view text, std::size_t frame_size) {
    auto& ws = connection_->ws;
    ws.text(true);
    ws.auto_fragment(frame_size != 0);
    if (frame_size != 0) ws.write_buffer_bytes(frame_size);
    write(text);
    ws.auto_fragment(true);
}

void WsTestClient::send_binary(std::string_view data) {
    connection_->ws.binary(true);
    write(data);
}

void WsTestClient::ping() {
    auto& ws = connection_->ws;
    beast::get_lowest_layer(ws).expires_after(kClientStep);
    ws.async_ping({}, [&](beast::error_code ec) { error_ = ec; });
    run();
}

void WsTestClient::close(std::uint16_t code) {
    auto& ws = connection_->ws;
    beast::get_lowest_layer(ws).expires_after(kClientStep);
    ws.async_close(websocket::close_reason(code), [&](beast::error_code ec) { error_ = ec; });
    run();
}

Received WsTestClient::read() {
    auto& ws = connection_->ws;
    beast::flat_buffer& buffer = connection_->read_buffer;
    buffer.consume(buffer.size());
    beast::get_lowest_layer(ws).expires_after(read_step);
    beast::error_code error;
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { error = ec; });
    run();
    return received(error);
}

Received WsTestClient::read_waiting() {
    beast::flat_buffer& buffer = connection_->read_buffer;
    buffer.consume(buffer.size());
    beast::error_code error;
    connection_->ws.read(buffer, error);
    return received(error);
}

Received WsTestClient::received(beast::error_code error) {
    auto& ws = connection_->ws;
    Received received;
    if (error == websocket::error::closed) {
        received.kind = Received::Kind::closed;
        received.close_code = ws.reason().code;
        received.close_reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
    } else if (error) {
        received.kind = Received::Kind::failed;
        received.error = error;
    } else {
        received.kind = ws.got_text() ? Received::Kind::text : Received::Kind::binary;
        received.text = beast::buffers_to_string(connection_->read_buffer.data());
    }
    return received;
}

json::value WsTestClient::read_json() {
    Received received = read();
    EXPECT_EQ(received.kind, Received::Kind::text) << "code " << received.close_code << " " << received.close_reason
                                                   << " " << received.error.message();
    if (received.kind != Received::Kind::text) return nullptr;
    return json::parse(received.text);
}

json::value WsTestClient::call(std::int64_t id, std::string_view method, json::value params) {
    json::object request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) request["params"] = std::move(params);
    send(json::serialize(request));
    return reply_to(id);
}

json::value WsTestClient::reply_to(std::int64_t id) {
    for (int i = 0; i < 10000; ++i) {
        json::value message = read_json();
        if (!message.is_object()) return nullptr;
        const auto& object = message.as_object();
        if (object.contains("id") && object.at("id") == json::value(id)) return message;
        notifications.push_back(std::move(message));
    }
    return nullptr;
}

json::value WsTestClient::hello(std::int64_t id, json::array capabilities) {
    json::object params{{"clientName", "test-client"},
                        {"clientVersion", "1.0"},
                        {"minProtocolVersion", 17},
                        {"maxProtocolVersion", 17},
                        {"requestedRole", "agent"},
                        {"capabilities", std::move(capabilities)}};
    return call(id, "system.hello", std::move(params));
}

void WsTestClient::write(std::string_view data) {
    auto& ws = connection_->ws;
    beast::get_lowest_layer(ws).expires_after(kClientStep);
    ws.async_write(client_net::buffer(data.data(), data.size()),
                   [&](beast::error_code ec, std::size_t) { error_ = ec; });
    run();
}

void WsTestClient::run() {
    connection_->ioc.restart();
    connection_->ioc.run();
}

}  // namespace quorvale::agent::gateway::testing
