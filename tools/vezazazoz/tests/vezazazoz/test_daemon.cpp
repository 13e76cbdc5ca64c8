// test_daemon.cpp: the real vezazazoz started for a test, and a JSON-RPC peer that talks to it.
// Waits are bounded and driven by what the daemon writes or sends, never by sleeping.
#include "test_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/random.hpp"
#include "protocol/digest.hpp"

namespace quorvale::vezazazoz::testing {

using protocol::daemon_auth::ProofPurpose;

DaemonProcess::DaemonProcess(std::string_view scenario, std::map<std::string, std::string> env) {
    data_dir_ = dir_.path() / "data";
    // emplace keeps an existing entry, so a variable the test passes in wins over the defaults set
    // here.
    env.emplace("QUORVALE_DATA_DIR", data_dir_.string());
    env.emplace("QUORVALE_DAEMON_TOKEN_FILE", (data_dir_ / "daemon.token").string());
    // With port 0 the system picks the port, so it is unknown until wait_ready reads it from the
    // endpoint file.
    env.emplace("QUORVALE_DAEMON_BIND", "127.0.0.1:0");
    if (!scenario.empty()) {
        const auto file = dir_.path() / "scenario.json";
        test_files::write_file(file, scenario);
        env.emplace("QUORVALE_DAEMON_SCENARIO", file.string());
    }
    // Started last: the scenario file and the environment must be complete before the child runs.
    process_ = std::make_unique<e2e::ChildProcess>(VEZAZAZOZ_BINARY, std::vector<std::string>{}, env);
}

DaemonProcess::~DaemonProcess() {
    // Only a child not yet reaped is signalled: a reaped one's pid may belong to another process.
    auto status = process_->wait_exit(std::chrono::milliseconds(0));
    if (!status) {
        process_->signal(SIGTERM);
        status = process_->wait_exit(std::chrono::seconds(10));
        // ADD_FAILURE records the failure and carries on, so the log below is still checked; a
        // fatal assertion would return from the function.
        if (!status) ADD_FAILURE() << "vezazazoz did not stop on SIGTERM";
    }
    const auto& log = process_->stderr_text();
    // Read after the wait, so reports printed during shutdown count too. Two patterns are needed
    // because undefined-behaviour reports say "runtime error" and need not contain "Sanitizer".
    if (log.find("Sanitizer") != std::string::npos || log.find("runtime error") != std::string::npos) {
        ADD_FAILURE() << "vezazazoz reported:\n" << log;
    }
}

bool DaemonProcess::wait_ready(std::chrono::milliseconds limit) {
    if (!e2e::wait_for_file_text(endpoint_file().string(), "rpcUrl", limit)) return false;
    boost::system::error_code ec;
    const auto endpoint = json::parse(e2e::read_file(endpoint_file()), ec);
    if (ec || !endpoint.is_object()) return false;
    const std::string url(endpoint.at("rpcUrl").as_string());
    const auto colon = url.rfind(':');
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
    return port_ != 0;
}

std::string DaemonProcess::token() const {
    auto text = e2e::read_file(data_dir_ / "daemon.token");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool lease_is_free(const std::filesystem::path& lock_file) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    // flock belongs to the open file description, so this fresh open conflicts with a holder even
    // in the same process. LOCK_NB gives the answer at once, and closing the descriptor drops a
    // lock taken here.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Connects at once with the default target and limit. A failure does not throw; it is kept in
// opened_, so check is_open() before calling.
RpcPeer::RpcPeer(std::uint16_t port) { opened_ = client_.open(port); }

std::optional<json::object> RpcPeer::call(std::string_view method, std::optional<json::value> params,
                                          std::chrono::milliseconds limit) {
    const std::int64_t id = next_id_++;
    json::object request;
    request["jsonrpc"] = "2.0";
    request["id"] = id;
    request["method"] = method;
    // Without params the member is left out altogether, not sent as null.
    if (params) request["params"] = std::move(*params);
    if (!client_.send(json::serialize(request))) return std::nullopt;

    // One deadline covers the whole loop, so a steady flow of events cannot stretch the wait. It
    // starts after the send, which has its own limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        json::object response;
        const auto got = receive_one(deadline, response);
        if (got == Got::nothing) return std::nullopt;
        if (got == Got::event) continue;
        // A response with another id, such as a late answer to a call that already gave up, is
        // dropped and the loop goes on.
        if (const auto* response_id = response.if_contains("id"); response_id && *response_id == id) return response;
    }
}

RpcPeer::Got RpcPeer::receive_one(std::chrono::steady_clock::time_point deadline, json::object& response) {
    // The cast truncates, so less than a whole millisecond left counts as the deadline reached.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Got::nothing;
    auto text = client_.receive(left);
    if (!text) return Got::nothing;
    auto frame = json::parse(*text).as_object();
    const auto* method = frame.if_contains("method");
    // Only "service.event" is queued. A notification with another method is handed back like a
    // response, and call then passes over it for want of a matching id.
    if (!method || *method != "service.event") {
        response = std::move(frame);
        return Got::response;
    }
    events_.push_back(frame.at("params").as_object());
    return Got::event;
}

// Both sides prove they hold the token without sending it: each digest covers the token and both
// nonces, and the purpose keeps the daemon's proof, the client's proof and the HTTP credential
// apart.
std::string RpcPeer::authenticate(const std::string& token) {
    const std::string client_nonce = Uuid::new_v4().simple() + Uuid::new_v4().simple();
    auto challenged = call("system.auth.challenge", json::object{{"clientNonce", client_nonce}});
    if (!challenged) return "no answer to the challenge";
    const auto* result = result_of(*challenged);
    if (!result) return "challenge refused: " + json::serialize(*challenged);
    const std::string server_nonce(result->at("serverNonce").as_string());
    const std::string server_proof(result->at("serverProof").as_string());
    // proof_digest yields an optional; an empty one never equals a string, so a digest that could
    // not be made also ends here. The client's own proof is not sent until this has passed.
    if (protocol::daemon_auth::proof_digest(ProofPurpose::daemon_proof, token, client_nonce, server_nonce) !=
        server_proof) {
        return "the daemon's proof does not match";
    }
    const auto client_proof =
        protocol::daemon_auth::proof_digest(ProofPurpose::agent_proof, token, client_nonce, server_nonce);
    auto proven = call("system.auth.prove", json::object{{"clientProof", client_proof.value_or("")}});
    if (!proven) return "no answer to the proof";
    if (!result_of(*proven)) return "proof refused: " + json::serialize(*proven);
    // Set only once the daemon has accepted the proof, so a failed attempt leaves the earlier
    // credential in place.
    http_credential_ =
        protocol::daemon_auth::proof_digest(ProofPurpose::http_credential, token, client_nonce, server_nonce).value_or("");
    return {};
}

std::optional<json::object> RpcPeer::open_session(const std::string& token) {
    // The hello is sent only after authentication succeeded. A failure at either step gives
    // nullopt, so call authenticate directly when the error text matters.
    if (!authenticate(token).empty()) return std::nullopt;
    auto hello = call("system.hello", agent_hello());
    if (!hello || !result_of(*hello)) return std::nullopt;
    return result_of(*hello)->as_object();
}

std::optional<json::object> RpcPeer::next_event(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // An event queued during an earlier call is returned without reading the link, even when the
    // limit is zero.
    while (events_.empty()) {
        // A response read here answers no call that is still waiting: it is dropped.
        json::object ignored;
        if (receive_one(deadline, ignored) == Got::nothing) return std::nullopt;
    }
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
}

json::value agent_hello(std::uint32_t min_version, std::uint32_t max_version) {
    return json::object{{"clientName", "quorvale-agent"}, {"clientVersion", "0.6.3"},
                        {"minProtocolVersion", min_version}, {"maxProtocolVersion", max_version},
                        {"requestedRole", "daemon"}, {"capabilities", json::array()}};
}

// The pointer leads into `response`, so the object must outlive it; don't pass a temporary and
// keep the result.
const json::value* result_of(const json::object& response) { return response.if_contains("result"); }

const json::object* error_of(const json::object& response) {
    const auto* error = response.if_contains("error");
    return error && error->is_object() ? &error->get_object() : nullptr;
}

// Takes the string inside "data", not the numeric code beside it: {"code": -32000, "data":
// {"code": "busy"}} gives "busy". A level that is missing or of the wrong type gives an empty
// string.
std::string error_code_of(const json::object& response) {
    const auto* error = error_of(response);
    if (!error) return {};
    const auto* data = error->if_contains("data");
    if (!data || !data->is_object()) return {};
    const auto* code = data->get_object().if_contains("code");
    return code && code->is_string() ? std::string(code->get_string()) : std::string();
}

// Takes what next_event returns. Two members named "event" are nested, and the inner one is
// returned by reference into `frame`; at() throws when one is missing.
const json::object& daemon_event_of(const json::object& frame) {
    return frame.at("event").as_object().at("event").as_object();
}

}  // namespace quorvale::vezazazoz::testing
