// pipeline.hpp: the one entry for downloads offered from outside the desktop UI (the gateway's
// submit method, the browser bridge, the management API's takeover): multi-line addresses become
// one download each, the user's categories choose a folder, and the downloads are created at once
// or parked as pending captures until the user answers.
// The hub's lock is held only while the settings are copied; the pending queue's lock never
// across a daemon call or a publication.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "capture/pending_captures.hpp"
#include "ports/captures.hpp"
#include "daemon_client/engine_client.hpp"
#include "protocol/capture_request.hpp"
#include "protocol/categories.hpp"
#include "protocol/download_request.hpp"
#include "event_hub/event_hub.hpp"
#include "event_hub/preferences.hpp"

namespace quorvale::agent::capture {

namespace json = boost::json;
namespace net = boost::asio;

using ports::CaptureConfirmError;
using ports::SubmitMode;

// Hands a created task's id to the desktop shell for a task window.
using TaskWindowPush = std::function<void(std::string task_id)>;

// CaptureContext: the handles every capture operation shares; one per agent run.
class CaptureContext {
public:
    CaptureContext(event_hub::EventHub hub, std::shared_ptr<daemon_client::EngineClient> daemon,
                   std::shared_ptr<PendingCaptures> pending, std::shared_ptr<CaptureOutcomes> outcomes)
        : hub(std::move(hub)), daemon(std::move(daemon)), pending(std::move(pending)), outcomes(std::move(outcomes)) {}

    event_hub::EventHub hub;
    std::shared_ptr<daemon_client::EngineClient> daemon;
    std::shared_ptr<PendingCaptures> pending;
    std::shared_ptr<CaptureOutcomes> outcomes;

    // The shell starts after the capture entry exists, so its task windows are wired in later;
    // until then a created task simply gets no window.
    void set_task_windows(TaskWindowPush push);
    void push_task_window(std::string task_id) const;

private:
    mutable std::mutex task_windows_mutex_;
    TaskWindowPush task_windows_;
};

// The category route of one submission: the compiled rules and the other folder.
struct CaptureRoute {
    std::vector<protocol::CategoryRule> rules;
    std::string other_dir;

    // The form the daemon receives with a task.
    protocol::CategoryRoute wire() const;
};

// The routing of one download: the route it travels with and the folder chosen for it (empty:
// none).
struct ItemRoute {
    protocol::CategoryRoute route;
    std::string save_dir;
    bool operator==(const ItemRoute&) const = default;
};

// A download whose address holds two or more non-blank lines becomes one download per line
// (trimmed), keeping its folder, referrer, cookies and headers; any other is kept exactly.
std::vector<protocol::DownloadRequest> expand_lines(std::vector<protocol::DownloadRequest> requests);

// The route of the user's categories; none when no category would give a folder.
std::optional<CaptureRoute> build_route(const event_hub::preferences::PreferenceValues& values);

// None without a route or for a download that names its own folder.
std::optional<ItemRoute> route_item(const protocol::DownloadRequest& request, const std::optional<CaptureRoute>& route);

// The task-creation call of a download: everything it carries but its type, its size as a hint
// when positive.
protocol::TaskCreationCall task_call(protocol::DownloadRequest request);

// The pending capture of a download as the queue keeps it; `now_unix_ms` stamps it.
PendingCapture pending_entry(protocol::DownloadRequest request, std::optional<ItemRoute> route,
                                                std::int64_t now_unix_ms);

// One download; {"taskIds": [...]} when created at once, {"transactionIds": [...]} when parked.
net::awaitable<Result<json::value, CaptureConfirmError>> submit(std::shared_ptr<CaptureContext> context,
                                                               protocol::DownloadRequest request, SubmitMode mode);
// Several downloads submitted together (the browser's batch), in order.
net::awaitable<Result<json::value, CaptureConfirmError>> run_submission(std::shared_ptr<CaptureContext> context,
                                                                       std::vector<protocol::DownloadRequest> requests,
                                                                       SubmitMode mode);

// Publishes pendingCapturesChanged with the whole queue as it now stands.
net::awaitable<void> publish_pending_changed(const CaptureContext& context);

// CaptureHost: the gateway's view of the capture entry.
class PipelineCaptureHost final : public ports::CaptureHost {
public:
    explicit PipelineCaptureHost(std::shared_ptr<CaptureContext> context) : context_(std::move(context)) {}

    net::awaitable<Result<json::value, CaptureConfirmError>> submit(protocol::DownloadRequest download,
                                                                   SubmitMode mode) override;
    net::awaitable<ports::CaptureSettings> read_settings() override;

private:
    std::shared_ptr<CaptureContext> context_;
};

}  // namespace quorvale::agent::capture
