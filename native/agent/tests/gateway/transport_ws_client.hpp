// transport_ws_client.hpp: a real WebSocket and HTTP client for the gateway's socket tests, built
// on Beast with its own io_context, so it shares nothing with the server under test.
// Every step is bounded by a five-second expiry on the TCP layer; a stalled server fails the step.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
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
HttpReply http_exchange(std::uint16_t port, const std::string& request_text, bool head = false,
                        std::chrono::steady_clock::duration step = kClientStep);

// One plain HTTP/1.1 request on a fresh connection.
HttpReply http_call(std::uint16_t port, http::verb method, std::string target, const Headers& headers = {});

// One message as the client received it.
struct Received {
    enum class Kind { text, binary, closed, failed };
    Kind kind = Kind::failed;
    std::string text;
    std::uint16_t close_code = 0;
    std::string close_reason;
    beast::error_code error;
};

// Compiled once in the test client library (transport_ws_client.cpp): the Beast stream code it
// instantiates was the largest part of every test batch that used the client.
class WsTestClient {
public:
    // Connects to 127.0.0.1:port and asks for an upgrade of /rpc with `headers`.
    explicit WsTestClient(std::uint16_t port, const Headers& headers = {}, std::string target = "/rpc");
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    bool upgraded() const { return !error_; }
    unsigned status() const;
    std::string response_header(std::string_view name) const;
    const std::string& response_body() const;
    beast::error_code error() const { return error_; }

    void send(std::string_view text);
    // Sends `text` in frames of at most `frame_size` bytes; 0 sends it as one frame however long.
    void send_frames(std::string_view text, std::size_t frame_size);
    void send_binary(std::string_view data);
    void ping();
    void close(std::uint16_t code = 1000);

    // The next message of any kind.
    Received read();
    // The next message of any kind, waiting as long as it takes: for a reader on a thread of its own
    // that takes thousands of messages, without a timer and a turn of the event loop for each.
    Received read_waiting();

    // The next text message, parsed; a failed test and null for anything else.
    json::value read_json();

    // Sends a request and returns the reply with its id; notifications read meanwhile are kept.
    json::value call(std::int64_t id, std::string_view method, json::value params = nullptr);

    json::value reply_to(std::int64_t id);

    // A hello as the desktop UI sends it, with extra capabilities.
    json::value hello(std::int64_t id = 1, json::array capabilities = {});

    std::deque<json::value> notifications;
    // How long one read may wait; a call whose answer takes longer raises it.
    std::chrono::seconds read_step = kClientStep;

private:
    struct Connection;

    void write(std::string_view data);
    void run();
    Received received(beast::error_code error);

    std::unique_ptr<Connection> connection_;
    beast::error_code error_;
};

}  // namespace quorvale::agent::gateway::testing
