// peer_routes.hpp: this agent's side of the three sealed exchanges a linked device starts: a
// download sent here, device information, and the end of the pairing. Each opens the sealed
// request with the engine, acts on the payload and answers sealed, or with a host error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "daemon_client/engine_client.hpp"
#include "link/manager/manager.hpp"
#include "device_link/service/service_state.hpp"
#include "protocol/create_task.hpp"
#include "server/host.hpp"
#include "server/request_records.hpp"

namespace quorvale::agent::device_link::service {

inline constexpr std::string_view kLinkNotSupported = "device link not supported by this host";

// Creates a task a linked device sent; the one place the link routes reach the daemon.
class PeerTaskSink {
public:
    virtual ~PeerTaskSink() = default;
    // The new task's id, or the daemon's failure in the API host's terms. Never retries.
    virtual net::awaitable<Result<std::string, api::ApiHostError>> create_task(protocol::CreateTaskRequest request) = 0;
};

// The daemon's answer to "daemon.task.create" as the sink reports it: the `taskId` text of an
// object (empty included), internal "daemon returned no taskId" for anything else, a failure by
// its general code.
Result<std::string, api::ApiHostError> created_task_id(const Result<boost::json::value, protocol::RpcErrorObject>& reply);

class DaemonTaskSink final : public PeerTaskSink {
public:
    explicit DaemonTaskSink(std::shared_ptr<daemon_client::EngineClient> daemon) : daemon_(std::move(daemon)) {}
    net::awaitable<Result<std::string, api::ApiHostError>> create_task(protocol::CreateTaskRequest request) override;

private:
    std::shared_ptr<daemon_client::EngineClient> daemon_;
};

// The received directory the task may ask for: trimmed, absolute ("/…"), without NUL, without a
// ".." part (split at "/" and "\\"), not starting with two separators. None drops it silently and
// the task lands in the daemon's default directory.
std::optional<std::string> normalize_save_dir(std::string_view text);

// The daemon's task request with exactly `url`, `fileName` and `saveDir` ("" for none).
protocol::CreateTaskRequest task_request_value(const std::string& url, const std::string& file_name,
                                               const std::string& save_dir);

// Whether a failed creation with a requested directory is tried once more without it: only when
// the daemon refused the request itself (a bad request). After unavailable, a timeout or an
// internal failure the first attempt may have made the task already, and a retry would double it.
bool retry_without_directory(const api::ApiHostError& error) noexcept;

// Test seam of builds with hooks: with QUORVALE_TEST_PAIR_CONFIRM_KILL set the process kills
// itself once an accepted confirmation's answer is ready and before it is written, as a power cut
// or kill -9 at that moment would. Nothing in other builds.
void confirm_stop_point();

// A refusal of the engine's sealed-request check as the route answers it.
api::ApiHostError host_error_of(const quorvale::link::sealed::SealedRejection& rejection);

class PeerRoutes {
public:
    using EngineSource = std::function<std::shared_ptr<quorvale::link::LinkManager>()>;
    // This device's save directory and path style, as the information exchange sends them.
    using MetaSource = std::function<quorvale::link::LinkHello()>;

    PeerRoutes(EngineSource engine, std::shared_ptr<PeerTaskSink> sink, std::weak_ptr<LinkServiceState> state,
               MetaSource meta = nullptr)
        : engine_(std::move(engine)), sink_(std::move(sink)), state_(std::move(state)), meta_(std::move(meta)) {}

    // The responder's three pairing steps, over the engine's pairing tables.
    api::HostResult<api::LinkPairAnswer> pair_hello(api::LinkPairHelloRequest request, api::http::IpAddress client);
    api::HostResult<api::LinkPairAnswer> pair_reveal(api::LinkPairRevealRequest request);
    api::HostResult<api::LinkPairAnswer> pair_confirm(api::LinkPairConfirmRequest request, api::http::ClientGone gone = {});

    api::HostResult<api::LinkSealedAnswer> receive_task(api::LinkSealedHeaders headers, std::string body);
    api::HostResult<api::LinkSealedAnswer> answer_peer_info(api::LinkSealedHeaders headers, std::string body);
    api::HostResult<api::LinkSealedAnswer> receive_unpair(api::LinkSealedHeaders headers, std::string body);

private:
    EngineSource engine_;
    std::shared_ptr<PeerTaskSink> sink_;
    std::weak_ptr<LinkServiceState> state_;
    MetaSource meta_;
};

}  // namespace quorvale::agent::device_link::service
