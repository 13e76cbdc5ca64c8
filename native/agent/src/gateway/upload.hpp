// upload.hpp: local files handed to the daemon's blob store (plugin packages, torrent files):
// reading the chosen file, the upload over the daemon's HTTP endpoint, and its error mapping.
// A file is read once through one descriptor and never past the 4 MiB limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "daemon_client/blob.hpp"
#include "gateway/dispatch.hpp"
#include "daemon_client/engine_client.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::gateway {

namespace upload {

// Largest file accepted, in bytes.
inline constexpr std::uint64_t kMaxUploadBytes = 4 * 1024 * 1024;

// What reading the file found, before any error data is chosen (blocking; tests call it directly).
struct FileRead {
    enum class Status { ok, not_readable, not_regular, too_large, read_failed };
    Status status = Status::ok;
    std::string bytes;
    std::string error;  // the system's text for not_readable and read_failed
};
FileRead read_file_blocking(const std::string& path, std::uint64_t limit = kMaxUploadBytes);
// Reads an open descriptor to its end but never more than `limit` + 1 bytes; more than `limit`
// is too_large (a file that grew after it was checked).
FileRead read_bounded(int fd, std::uint64_t limit);

// The whole file at `path` (a regular file of at most 4 MiB after following links), read on the
// blocking pool. Unreadable, not regular or too large: {invalidArgument, field "path"}; a read
// that fails after the file was opened: internal ("read upload file").
net::awaitable<Result<std::string, protocol::RpcErrorData>> read_file(std::string path);

}  // namespace upload

namespace rpc_error {

// 401/403 unauthorized; 413 invalidArgument "path"; other statuses and transport failures
// unavailable and retryable; a bad URL or an answer without blobId internal.
Result<std::string, protocol::RpcErrorData> from_blob_upload(Result<std::string, daemon_client::blob::BlobUploadError> outcome);

}  // namespace rpc_error

// agent.plugin.installFile: reads {path}, uploads it as a plugin package and installs it with
// "daemon.plugin.install" {blobId}; the daemon's answer unchanged.
net::awaitable<RpcOutcome> plugin_install_file(const GatewayServices& services, json::value params);

}  // namespace quorvale::agent::gateway
