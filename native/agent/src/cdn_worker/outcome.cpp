// outcome.cpp: the texts of a failed CDN pass and its log line.
#include "cdn_worker/outcome.hpp"

#include "base/log.hpp"

namespace quorvale::agent::cdn_worker {

namespace {
// Builds the failure of a CDN pass from a cloud error, a daemon error or a JSON message, and
// writes it to the log. Each factory sets the kind and the one member that goes with it, and
// display picks its text by that kind.
constexpr log::Logger kCdnLog("quorvale_agent::cdn_worker");
}  // namespace

CdnWorkerError CdnWorkerError::from_cloud(cloud::CloudError error) {
    CdnWorkerError out;
    out.kind = Kind::cloud;
    out.cloud = std::move(error);
    return out;
}

CdnWorkerError CdnWorkerError::from_daemon(protocol::RpcErrorData data) {
    CdnWorkerError out;
    out.kind = Kind::daemon_call;
    out.daemon = std::move(data);
    return out;
}

CdnWorkerError CdnWorkerError::from_json(std::string message) {
    CdnWorkerError out;
    out.kind = Kind::json;
    out.json_message = std::move(message);
    return out;
}

std::string CdnWorkerError::display() const {
    switch (kind) {
        case Kind::cloud: return cloud ? cloud->display() : std::string();
        case Kind::daemon_call: return "daemon CDN RPC failed: " + (daemon ? daemon->debug_text() : std::string());
        case Kind::json: return json_message;
    }
    return {};
}

void report_outcome(std::string_view context, const CdnWorkerError& error) {
    // Only a cloud 401 is logged quietly; a cloud 500 or a daemon error goes on to the warning.
    // The optional is tested first because a default-built error has the kind cloud but holds no
    // cloud error.
    if (error.kind == CdnWorkerError::Kind::cloud && error.cloud && error.cloud->status == 401) {
        kCdnLog.debug("CDN worker skipped without cloud login", {{"context", context}});
        return;
    }
    kCdnLog.warn("CDN worker failed", {{"context", context}, {"error", error.display()}});
}

}  // namespace quorvale::agent::cdn_worker
