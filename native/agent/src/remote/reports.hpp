// reports.hpp: the status report of one remote task as the cloud receives it.
// The body always has the same five members in the same order; without a local task the
// download's figures are null, as the cloud cannot tell an empty file from an unknown one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "cloud/client.hpp"
#include "protocol/remote_task.hpp"
#include "protocol/task.hpp"

namespace quorvale::agent::remote {

// {"status","totalBytes","downloadedBytes","fileName","error"}; a negative downloaded count is 0.
boost::json::value status_report_body(protocol::RemoteTaskStatus status, const std::optional<std::string>& error,
                                      const std::optional<protocol::TaskDto>& local);

// POST /api/v1/tasks/{id}/status through the account-scoped request of `client`.
boost::asio::awaitable<Result<boost::json::value, cloud::CloudError>> report_remote_status(
    const cloud::CloudApiClient& client, std::string remote_id, boost::json::value body);

}  // namespace quorvale::agent::remote
