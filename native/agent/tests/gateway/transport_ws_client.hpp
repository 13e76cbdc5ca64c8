// transport_ws_client.hpp: a real WebSocket and HTTP client for the gateway's socket tests, built
// on Beast with its own io_context, so it shares nothing with the server under test.
// Every step is bounded by a five-second expiry on the TCP layer; a stalled server fails the step.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace quorvale::agent::gateway::testing {

namespace client_net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using client_tcp = client_net::ip::tcp;

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::seconds kClientStep{5};
// An agent publishes its endpoint once it listens and answers an upgrade once its whole start is
// done: with several sanitized agents per core that took more than six seconds. The upgrade waits
// for that (a refusal still comes at once).
inline constexpr std::chrono::seconds kUpgradeStep{60};

struct HttpReply {
    unsigned status = 0;
    http::fields headers;
    std::string body;
    beast::error_code error;
};

// A request written byte for byte (any Host, any announced length, headers as given).
inline std::string raw_request_text(const std::string& method, const std::string& target, const std::string& host,
                                    const Headers& headers, const std::string& body,
                                    std::optional<std::size_t> announced = std::nullopt) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    if (announced || !body.empty()) text += "Content-Length: " + std::to_string(announced.value_or(body.size())) + "\r\n";
    text += "Connection: close\r\n\r\n" + body;
    return text;
}

// Writes `request_text` on a fresh connection and reads the one answer.
inline HttpReply http_exchange(std::uint16_t port, const std::string& request_text, bool head = false,
                               std::chrono::steady_clock::duration step = kClientStep) {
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

// One plain HTTP/1.1 request on a fresh connection.
inline HttpReply http_call(std::uint16_t port, http::verb method, std::string target, const Headers& headers = {}) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.prepare_payload();
    std::ostringstream text;
    text << request;
    return http_exchange(port, text.str(), method == http::verb::head);
}

// One message as the client received it.
struct Received {
    enum class Kind { text, binary, closed, failed };
    Kind kind = Kind::failed;
    std::string text;
    std::uint16_t close_code = 0;
    std::string close_reason;
    beast::error_code error;
};

class WsTestClient {
public:
    // Connects to 127.0.0.1:port and asks for an upgrade of /rpc with `headers`.
    explicit WsTestClient(std::uint16_t port, const Headers& headers = {}, std::string target = "/rpc")
        : ws_(ioc_) {
        auto& lowest = beast::get_lowest_layer(ws_);
        lowest.expires_after(kUpgradeStep);
        lowest.async_connect(client_tcp::endpoint(client_net::ip::make_address("127.0.0.1"), port),
                             [&](beast::error_code ec) { error_ = ec; });
        run();
        if (error_) return;
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
            for (const auto& [name, value] : headers) request.insert(name, value);
        }));
        lowest.expires_after(kUpgradeStep);
        ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port), target,
                            [&](beast::error_code ec) { error_ = ec; });
        run();
    }

    bool upgraded() const { return !error_; }
    unsigned status() const { return response_.result_int(); }
    std::string response_header(std::string_view name) const {
        auto it = response_.find(beast::string_view(name.data(), name.size()));
        return it == response_.end() ? std::string() : std::string(it->value());
    }
    const std::string& response_body() const { return response_.body(); }
    beast::error_code error() const { return error_; }

    void send(std::string_view text) {
        ws_.text(true);
        write(text);
    }
    // Sends `text` in frames of at most `frame_size` bytes; 0 sends it as one frame however long.
    void send_frames(std::string_view text, std::size_t frame_size) {
        ws_.text(true);
        ws_.auto_fragment(frame_size != 0);
        if (frame_size != 0) ws_.write_buffer_bytes(frame_size);
        write(text);
        ws_.auto_fragment(true);
    }
    void send_binary(std::string_view data) {
        ws_.binary(true);
        write(data);
    }
    void ping() {
        beast::get_lowest_layer(ws_).expires_after(kClientStep);
        ws_.async_ping({}, [&](beast::error_code ec) { error_ = ec; });
        run();
    }
    void close(std::uint16_t code = 1000) {
        beast::get_lowest_layer(ws_).expires_after(kClientStep);
        ws_.async_close(websocket::close_reason(code), [&](beast::error_code ec) { error_ = ec; });
        run();
    }

    // The next message of any kind.
    Received read() {
        Received received;
        beast::flat_buffer buffer;
        beast::get_lowest_layer(ws_).expires_after(read_step);
        beast::error_code error;
        ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { error = ec; });
        run();
        if (error == websocket::error::closed) {
            received.kind = Received::Kind::closed;
            received.close_code = ws_.reason().code;
            received.close_reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        } else if (error) {
            received.kind = Received::Kind::failed;
            received.error = error;
        } else {
            received.kind = ws_.got_text() ? Received::Kind::text : Received::Kind::binary;
            received.text = beast::buffers_to_string(buffer.data());
        }
        return received;
    }

    // The next text message, parsed; a failed test and null for anything else.
    json::value read_json() {
        Received received = read();
        EXPECT_EQ(received.kind, Received::Kind::text) << "code " << received.close_code << " " << received.close_reason
                                                       << " " << received.error.message();
        if (received.kind != Received::Kind::text) return nullptr;
        return json::parse(received.text);
    }

    // Sends a request and returns the reply with its id; notifications read meanwhile are kept.
    json::value call(std::int64_t id, std::string_view method, json::value params = nullptr) {
        json::object request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
        if (!params.is_null()) request["params"] = std::move(params);
        send(json::serialize(request));
        return reply_to(id);
    }

    json::value reply_to(std::int64_t id) {
        for (int i = 0; i < 10000; ++i) {
            json::value message = read_json();
            if (!message.is_object()) return nullptr;
            const auto& object = message.as_object();
            if (object.contains("id") && object.at("id") == json::value(id)) return message;
            notifications.push_back(std::move(message));
        }
        return nullptr;
    }

    // A hello as the desktop UI sends it, with extra capabilities.
    json::value hello(std::int64_t id = 1, json::array capabilities = {}) {
        json::object params{{"clientName", "test-client"},
                            {"clientVersion", "1.0"},
                            {"minProtocolVersion", 17},
                            {"maxProtocolVersion", 17},
                            {"requestedRole", "agent"},
                            {"capabilities", std::move(capabilities)}};
        return call(id, "system.hello", std::move(params));
    }

    std::deque<json::value> notifications;
    // How long one read may wait; a call whose answer takes longer raises it.
    std::chrono::seconds read_step = kClientStep;

private:
    void write(std::string_view data) {
        beast::get_lowest_layer(ws_).expires_after(kClientStep);
        ws_.async_write(client_net::buffer(data.data(), data.size()),
                        [&](beast::error_code ec, std::size_t) { error_ = ec; });
        run();
    }
    void run() {
        ioc_.restart();
        ioc_.run();
    }

    client_net::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
    websocket::response_type response_;
    beast::error_code error_;
};

}  // namespace quorvale::agent::gateway::testing
