// downloads.hpp: the protected transfer routes of server mode: blob uploads to the daemon, task
// files and exports streamed from the daemon's HTTP service, and the log export.
// Each handler runs after the route authenticated the request.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon_client/blob.hpp"
#include "listener/router.hpp"
#include "server_mode/route_state.hpp"

namespace quorvale::agent::server_mode {

namespace net = boost::asio;

inline constexpr std::size_t kBlobBodyLimit = 4 * 1024 * 1024;
inline constexpr std::string_view kLogExportPrefix = "log-export-";

// POST /api/web/blobs/{torrents,plugins}: 200 {"blobId"}, or a bare 413 or 502.
net::awaitable<listener::HttpResponse> upload_blob(ServerRouteState& state, std::string body, daemon_client::blob::BlobKind kind);

using FixedHeaders = std::vector<std::pair<std::string, std::string>>;

// GET of the daemon path made of `segments`, its answer streamed back with the security headers
// and only content-type, content-length and content-disposition of the daemon's (the fixed
// headers win). Every file reply is sandboxed, and one the browser would render inline without
// being a media or PDF type is made an attachment.
net::awaitable<listener::RouteOutcome> proxy_daemon_file(ServerRouteState& state, std::vector<std::string> segments,
                                                        FixedHeaders fixed);

// GET /api/web/files/tasks/{task_id} and /api/web/exports/{export_id}.
net::awaitable<listener::RouteOutcome> task_file(ServerRouteState& state, std::string task_id);
net::awaitable<listener::RouteOutcome> export_file(ServerRouteState& state, std::string export_id);

// GET /api/web/logs/export: the support bundle as quorvale_logs.zip, built in a scratch file of
// the data directory that is unlinked before the reply leaves, whatever happens to the request,
// and sent from the open file. One export runs at a time: another request meanwhile gets 503 with
// a Retry-After and a JSON error.
net::awaitable<listener::RouteOutcome> log_export(ServerRouteState& state, const api::http::ClientGone& client_gone);

// Removes the scratch archives a process that ended mid-export left in the data directory.
void sweep_stale_log_exports(const std::filesystem::path& data_dir);

}  // namespace quorvale::agent::server_mode
