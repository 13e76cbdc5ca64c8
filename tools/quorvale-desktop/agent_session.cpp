// agent_session.cpp: a blocking WebSocket client; one thread reads (and drops) whatever the
// agent sends while the main thread waits for SIGTERM or the end of the stay.
#include "agent_session.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/places.hpp"

namespace quorvale::desktop {

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Finds a running agent through the files in its data folder and holds one WebSocket connection to
// it. find_agent turns the token file and the endpoint JSON into an AgentEndpoint; stay_connected
// takes that value, sends two fixed requests and then waits. During the wait a second thread does
// all the reading, and SIGTERM serves both as the outside stop request and as the reader's way to
// wake the waiting thread. The signal therefore has to be blocked before that thread starts and
// before any wait begins.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The same places the agent uses for its own files.
std::optional<fs::path> agent_data_dir() {
    // The first variable that is set wins: QUORVALE_DATA_DIR=/x gives /x/agent, and HOME is not
    // consulted then.
    if (auto dir = env_text("QUORVALE_AGENT_DATA_DIR")) return fs::path(*dir);
    if (auto dir = env_text("QUORVALE_DATA_DIR")) return fs::path(*dir) / "agent";
    auto home = env_text("HOME");
    if (!home || home->empty()) return std::nullopt;
    return quorvale::places::application_folder(*home, quorvale::process_environment(), fs::path("dev.vorn.Quorvale") / "agent");
}

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* kHello =
    R"({"jsonrpc":"2.0","id":1,"method":"system.hello","params":{"clientName":"quorvale-desktop",)"
    R"("clientVersion":"0.6.3","minProtocolVersion":17,"maxProtocolVersion":17,"requestedRole":"agent",)"
    R"("capabilities":["client.selections"]}})";
const char* kSnapshot = R"({"jsonrpc":"2.0","id":2,"method":"system.snapshot"})";

}  // namespace

std::optional<AgentEndpoint> find_agent() {
    auto dir = agent_data_dir();
    if (!dir) return std::nullopt;
    fs::path token_file = *dir / "agent.token";
    fs::path endpoint_dir = *dir;
    // Naming a token file moves the endpoint lookup as well: for /run/q/t the JSON is read from
    // /run/q. The data folder must still have resolved above, or none was already returned.
    if (auto named = env_text("QUORVALE_AGENT_TOKEN_FILE")) {
        token_file = *named;
        endpoint_dir = token_file.parent_path();
    }
    auto token = read_whole(token_file);
    auto endpoint = read_whole(endpoint_dir / "gateway-endpoint.json");
    if (!token || !endpoint) return std::nullopt;
    while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) token->pop_back();
    static const std::regex url(R"re("rpcUrl"\s*:\s*"ws://([^/"]+):([0-9]+)/rpc")re");
    std::smatch match;
    if (token->empty() || !std::regex_search(*endpoint, match, url)) return std::nullopt;
    std::string host = match[1];
    // Brackets belong to the URL form only; the resolver takes the bare address, so "[::1]"
    // becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return AgentEndpoint{host, match[2], *token};
}

bool stay_connected(const AgentEndpoint& endpoint, std::optional<std::chrono::milliseconds> stay) {
    // SIGTERM is taken by sigtimedwait below; the reader thread inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    // Left unblocked, SIGTERM would by default end the process instead of ending the wait.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    boost::asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    auto addresses = resolver.resolve(endpoint.host, endpoint.port, ec);
    if (ec) return false;
    boost::asio::connect(ws.next_layer(), addresses, ec);
    if (ec) return false;
    const std::string bearer = "Bearer " + endpoint.token;
    // The decorator edits the upgrade request, so it must be set before the handshake that sends
    // it.
    ws.set_option(websocket::stream_base::decorator(
        [bearer](websocket::request_type& request) { request.set(beast::http::field::authorization, bearer); }));
    ws.handshake(endpoint.host + ":" + endpoint.port, "/rpc", ec);
    if (ec) return false;
    ws.text(true);
    // Both requests are written before the reader thread exists, and no reply is awaited here.
    ws.write(boost::asio::buffer(std::string(kHello)), ec);
    if (!ec) ws.write(boost::asio::buffer(std::string(kSnapshot)), ec);
    if (ec) return false;

    std::atomic<bool> ended{false};
    const pthread_t main_thread = pthread_self();
    std::thread reader([&] {
        beast::flat_buffer buffer;
        beast::error_code read_error;
        while (!read_error) {
            buffer.clear();
            ws.read(buffer, read_error);
        }
        ended.store(true);
        // Wakes the main thread's wait: the agent is gone.
        pthread_kill(main_thread, SIGTERM);
    });

    if (stay) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*stay);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(*stay - seconds);
        // A timespec keeps whole seconds apart from the rest: 1500 ms becomes 1 s and 500000000
        // ns.
        timespec limit{static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
        sigtimedwait(&stop, nullptr, &limit);
    } else {
        int received = 0;
        sigwait(&stop, &received);
    }
    // Ending the connection ends the reader; the agent sees the client leave.
    beast::error_code ignored;
    // The shutdown makes the blocked read fail, so the join can finish; closing waits until the
    // reader no longer uses the socket. SIGTERM is still blocked, so the one the reader sends on
    // its way out stays pending.
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    reader.join();
    ws.next_layer().close(ignored);
    return true;
}

}  // namespace quorvale::desktop
