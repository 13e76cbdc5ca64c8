// handshake.cpp: opening a daemon link: token, socket, mutual challenge-response, hello and
// snapshot, then the first table load (first_load.cpp). No log lines here but the refused daemon
// proof; the connection task decides what each failure means.
#include "daemon_client/handshake.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "async/blocking.hpp"
#include "base/constant_time.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "daemon_client/call_records.hpp"
#include "daemon_client/first_load.hpp"
#include "daemon_client/link_answers.hpp"
#include "daemon_client/wire.hpp"
#include "protocol/digest.hpp"
#include "protocol/hello.hpp"
#include "protocol/rpc.hpp"
#include "program/version.hpp"

namespace quorvale::agent::daemon_client {

using protocol::RpcErrorCode;
using Kind = DaemonConnectError::Kind;

std::string DaemonConnectError::probe_text() const {
    switch (kind) {
        case Kind::Rejected: return protocol::debug_name(data.code);
        case Kind::NotRunning: return "daemon unreachable";
        case Kind::TokenUnavailable: return "daemon not ready";
        case Kind::Failed: return text;
        case Kind::ProtocolIncompatible: return "daemon unreachable";
        case Kind::LegacyPeer: return "legacy daemon";
    }
    return text;
}

namespace {

struct FileRead {
    std::string text;
    std::error_code error;
};

// The whole file read with the system's calls, so that every failure (a folder in place of the
// file included) comes back as the system's error; ENOENT is a missing file.
FileRead read_whole_file(const std::filesystem::path& path) {
    FileRead read;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        read.error = std::error_code(errno, std::generic_category());
        return read;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            read.error = std::error_code(errno, std::generic_category());
            break;
        }
        if (n == 0) break;
        read.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return read;
}

json::value single_member(std::string_view name, std::string value) {
    json::object object;
    object.emplace(name, std::move(value));
    return object;
}

json::value client_hello() {
    json::object hello;
    hello.emplace("clientName", program::kAgentName);
    hello.emplace("clientVersion", program::kAgentVersion);
    hello.emplace("minProtocolVersion", protocol::kProtocolVersion);
    hello.emplace("maxProtocolVersion", protocol::kProtocolVersion);
    hello.emplace("requestedRole", "daemon");
    hello.emplace("capabilities", json::array());
    return hello;
}

}  // namespace

net::awaitable<Result<std::string, DaemonConnectError>> load_token(TokenSource source) {
    if (const auto* value = std::get_if<std::string>(&source.source)) co_return *value;
    const auto path = std::get<std::filesystem::path>(source.source);
    // Named before the await: g++ 12 destroys a closure created in a co_await operand twice.
    auto job = [path] { return read_whole_file(path); };
    auto read = co_await async::run_blocking(std::move(job));
    if (read.error == std::errc::no_such_file_or_directory) co_return Err(DaemonConnectError::of(Kind::TokenUnavailable));
    if (read.error) {
        co_return Err(DaemonConnectError::failed("could not read " + path.string() + ": " + read.error.message()));
    }
    if (!text::is_valid_utf8(read.text)) {
        co_return Err(DaemonConnectError::failed("could not read " + path.string() +
                                                 ": stream did not contain valid UTF-8"));
    }
    const auto token = text::trim_white_space(read.text);
    if (token.empty()) co_return Err(DaemonConnectError::of(Kind::TokenUnavailable));
    co_return std::string(token);
}

net::awaitable<Result<std::unique_ptr<LinkSocket>, DaemonConnectError>> open_socket(LinkConnector& connector,
                                                                                    std::string url) {
    auto opened = co_await connector.open(std::move(url));
    if (opened.ok()) co_return std::move(opened).value();
    const auto& error = opened.error();
    switch (error.kind) {
        case OpenError::Kind::not_running: co_return Err(DaemonConnectError::of(Kind::NotRunning));
        case OpenError::Kind::legacy: co_return Err(DaemonConnectError::of(Kind::LegacyPeer));
        case OpenError::Kind::invalid_url: co_return Err(DaemonConnectError::rejected(RpcErrorCode::invalid_argument));
        case OpenError::Kind::failed: co_return Err(DaemonConnectError::failed(error.text));
    }
    co_return Err(DaemonConnectError::failed(error.text));
}

net::awaitable<Result<json::value, DaemonConnectError>> pump_handshake_events(LinkSocket& socket,
                                                                              std::string_view method,
                                                                              std::optional<json::value> params,
                                                                              std::int64_t id, EventBuffer& events) {
    std::string request = request_text(protocol::RequestId(id), method, params);
    auto sent = co_await socket.write_text(std::move(request));
    if (!sent.ok()) co_return Err(DaemonConnectError::failed(sent.error()));
    co_return co_await read_answer(socket, id, events);
}

net::awaitable<Result<std::string, DaemonConnectError>> authenticate(LinkSocket& socket, std::string token,
                                                                     EventBuffer& events) {
    const std::string client_nonce = Uuid::new_v4().simple() + Uuid::new_v4().simple();
    std::optional<json::value> challenge = single_member("clientNonce", client_nonce);
    auto challenged = co_await pump_handshake_events(socket, "system.auth.challenge", std::move(challenge), 1, events);
    if (!challenged.ok()) {
        const auto& error = challenged.error();
        if (error.kind == Kind::Rejected &&
            (error.data.code == RpcErrorCode::unsupported ||
             (error.data.code == RpcErrorCode::invalid_argument && error.data.field == "method"))) {
            // A daemon from before the challenge-response: nothing more is sent to it.
            co_return Err(DaemonConnectError::of(Kind::LegacyPeer));
        }
        co_return Err(std::move(challenged).error());
    }
    auto answer = AuthChallengeResult::from_value(challenged.value());
    if (!answer.ok()) co_return Err(DaemonConnectError::failed(answer.error().display()));

    using protocol::daemon_auth::ProofPurpose;
    using protocol::daemon_auth::proof_digest;
    const auto expected = proof_digest(ProofPurpose::daemon_proof, token, client_nonce, answer->server_nonce);
    if (!expected || !constant_time_equals(*expected, answer->server_proof)) {
        kLog.error("the process on the daemon port could not prove it holds daemon.token; refusing to authenticate");
        co_return Err(DaemonConnectError::rejected(RpcErrorCode::unauthorized));
    }
    const auto agent_proof = proof_digest(ProofPurpose::agent_proof, token, client_nonce, answer->server_nonce);
    auto credential = proof_digest(ProofPurpose::http_credential, token, client_nonce, answer->server_nonce);
    if (!agent_proof || !credential) co_return Err(DaemonConnectError::rejected(RpcErrorCode::unauthorized));

    std::optional<json::value> proof = single_member("clientProof", *agent_proof);
    auto proven = co_await pump_handshake_events(socket, "system.auth.prove", std::move(proof), 2, events);
    if (!proven.ok()) co_return Err(std::move(proven).error());
    co_return std::move(*credential);
}

namespace {

// Steps up to the snapshot, all under one deadline.
net::awaitable<Result<DaemonLink, DaemonConnectError>> open_and_load_snapshot(
    LinkConnector& connector, std::string url, TokenSource token_source,
    async::RwCell<std::optional<DaemonHttpAccess>>& http_access) {
    auto token = co_await load_token(std::move(token_source));
    if (!token.ok()) co_return Err(std::move(token).error());
    auto opened = co_await open_socket(connector, url);
    if (!opened.ok()) co_return Err(std::move(opened).error());

    DaemonLink link;
    link.socket = std::move(opened).value();
    auto credential = co_await authenticate(*link.socket, std::move(token).value(), link.early_events);
    if (!credential.ok()) co_return Err(std::move(credential).error());

    auto base_url = daemon_url::http_base_url(url);
    if (!base_url.ok()) co_return Err(DaemonConnectError::rejected(RpcErrorCode::invalid_argument));
    http_access.replace(DaemonHttpAccess{std::move(base_url).value(), std::move(credential).value()});

    std::optional<json::value> hello_params = client_hello();
    auto hello = co_await pump_handshake_events(*link.socket, protocol::kHelloMethod, std::move(hello_params), 3,
                                                link.early_events);
    if (!hello.ok()) {
        if (hello.error().kind == Kind::Rejected && hello.error().data.code == RpcErrorCode::protocol_incompatible) {
            co_return Err(DaemonConnectError::of(Kind::ProtocolIncompatible));
        }
        co_return Err(std::move(hello).error());
    }
    auto service = protocol::ServiceHello::deserialize(hello.value());
    if (!service.ok() || service->role != protocol::PeerRole::daemon) {
        co_return Err(DaemonConnectError::rejected(RpcErrorCode::protocol_incompatible));
    }
    if (service->protocol_version != protocol::kProtocolVersion) {
        co_return Err(DaemonConnectError::of(Kind::ProtocolIncompatible));
    }

    auto snapshot = co_await pump_handshake_events(*link.socket, "system.snapshot", std::nullopt, 4, link.early_events);
    if (!snapshot.ok()) co_return Err(std::move(snapshot).error());
    auto read = protocol::Snapshot::deserialize(snapshot.value());
    if (!read.ok() || read->body.role() != protocol::PeerRole::daemon) {
        co_return Err(DaemonConnectError::rejected(RpcErrorCode::protocol_incompatible));
    }
    link.snapshot = std::move(read).value();
    co_return link;
}

}  // namespace

net::awaitable<Result<DaemonLink, DaemonConnectError>> handshake(
    LinkConnector& connector, async::Clock& clock, std::string url, TokenSource token,
    async::RwCell<std::optional<DaemonHttpAccess>>& http_access) {
    auto steps = open_and_load_snapshot(connector, url, std::move(token), http_access);
    auto opened = co_await async::with_timeout(clock, kHandshakeDeadline, std::move(steps));
    Result<DaemonLink, DaemonConnectError> outcome =
        opened ? std::move(*opened)
               : Result<DaemonLink, DaemonConnectError>(
                     Err(DaemonConnectError::failed("handshake with " + url + " timed out after 30s")));
    if (outcome.ok()) {
        auto loaded = co_await load_first_tables(clock, outcome.value());
        if (!loaded.ok()) outcome = Err(std::move(loaded).error());
    }
    if (!outcome.ok()) http_access.replace(std::nullopt);
    co_return outcome;
}

}  // namespace quorvale::agent::daemon_client
