// outcome.hpp: the failure of one pass of the CDN worker and the one routine that logs it.
// A pass while nobody is signed in fails with a 401 by nature; that is not a fault.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud/errors.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::cdn_worker {

struct CdnWorkerError {
    enum class Kind { cloud, daemon_call, json };
    Kind kind = Kind::cloud;
    std::optional<cloud::CloudError> cloud;
    std::optional<protocol::RpcErrorData> daemon;
    std::string json_message;  // the reader's message, position included when it has one

    static CdnWorkerError from_cloud(cloud::CloudError error);
    static CdnWorkerError from_daemon(protocol::RpcErrorData data);
    static CdnWorkerError from_json(std::string message);
    std::string display() const;
};

// DEBUG "CDN worker skipped without cloud login" for a cloud 401; WARN "CDN worker failed" else.
void report_outcome(std::string_view context, const CdnWorkerError& error);

}  // namespace quorvale::agent::cdn_worker
