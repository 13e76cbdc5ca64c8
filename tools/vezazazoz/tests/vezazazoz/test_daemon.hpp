// test_daemon.hpp: the real vezazazoz started for a test, and a JSON-RPC peer that talks to it.
// The daemon keeps its files in a scratch folder and listens on a port the system chooses.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "process_harness.hpp"
#include "test_client.hpp"

namespace quorvale::vezazazoz::testing {

namespace json = boost::json;

// Starts the program; `scenario` (JSON text) is written to a file the daemon is pointed at.
// At the end of a test a daemon still running is stopped with SIGTERM, and a sanitizer report
// in its standard error fails the test.
class DaemonProcess {
public:
    explicit DaemonProcess(std::string_view scenario = {}, std::map<std::string, std::string> env = {});
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Waits until the endpoint file names the daemon's URL; false at the deadline.
    bool wait_ready(std::chrono::milliseconds limit = 10s);
    std::uint16_t port() const { return port_; }
    std::string token() const;
    const std::filesystem::path& data_dir() const { return data_dir_; }
    std::filesystem::path endpoint_file() const { return data_dir_ / "daemon-endpoint.json"; }
    e2e::ChildProcess& process() { return *process_; }

private:
    e2e::TempDir dir_;
    std::filesystem::path data_dir_;
    std::unique_ptr<e2e::ChildProcess> process_;
    std::uint16_t port_ = 0;
};

// True when nobody holds an exclusive lock on `lock_file` (or it does not exist).
bool lease_is_free(const std::filesystem::path& lock_file);

// A JSON-RPC peer on one link: numbers its requests, matches responses by id and keeps the event
// frames that arrive meanwhile.
class RpcPeer {
public:
    explicit RpcPeer(std::uint16_t port);

    bool is_open() const { return opened_.ok; }
    const WsClient::Opened& opened() const { return opened_; }
    WsClient& client() { return client_; }

    // Sends one request and waits for the response with its id; nullopt at the deadline or when the
    // link ends first.
    std::optional<json::object> call(std::string_view method, std::optional<json::value> params = std::nullopt,
                                     std::chrono::milliseconds limit = 10s);
    // The challenge-response with `token`: the daemon's proof is checked, then the peer's sent.
    // The error text, or empty on success.
    std::string authenticate(const std::string& token);
    // The HTTP credential the last successful authentication derived (what the agent sends as
    // its Bearer value to the daemon's HTTP service).
    const std::string& http_credential() const { return http_credential_; }
    // Authenticates and says hello; the hello's result, or nullopt.
    std::optional<json::object> open_session(const std::string& token);
    // The params of the next "service.event" notification; the kept ones first.
    std::optional<json::object> next_event(std::chrono::milliseconds limit = 10s);

    std::int64_t next_id() const { return next_id_; }

private:
    enum class Got { response, event, nothing };
    // Reads one frame: an event is kept, anything else handed back in `response`; nothing at the
    // deadline or when the link ends.
    Got receive_one(std::chrono::steady_clock::time_point deadline, json::object& response);

    WsClient client_;
    WsClient::Opened opened_;
    std::int64_t next_id_ = 1;
    std::deque<json::object> events_;
    std::string http_credential_;
};

// The params of a hello the agent would send.
json::value agent_hello(std::uint32_t min_version = 17, std::uint32_t max_version = 17);

// Shortcuts into responses and events.
const json::value* result_of(const json::object& response);
const json::object* error_of(const json::object& response);
// The "data"."code" of an error response, or empty.
std::string error_code_of(const json::object& response);
// The inner daemon event {type, data} of an event frame's params.
const json::object& daemon_event_of(const json::object& frame);

}  // namespace quorvale::vezazazoz::testing
