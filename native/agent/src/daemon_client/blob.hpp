// blob.hpp: bytes handed to the daemon's blob store (torrent files, plugin packages) over its HTTP
// service, answered with the id the daemon keeps them under. One upload client for every caller:
// server mode's blob routes, the plugin install of the API host and the gateway's torrent capture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "daemon_client/http_endpoint.hpp"

namespace quorvale::agent::daemon_client::blob {

namespace net = boost::asio;

enum class BlobKind { Torrent, Plugin };

// "/blobs/torrents" or "/blobs/plugins".
std::string_view blob_path(BlobKind kind) noexcept;

// BlobUploadError: one failed upload. `Status` 503 also stands for "no link yet".
struct BlobUploadError {
    enum class Kind { Url, Http, Status, Decode };
    Kind kind = Kind::Http;
    std::string text;          // Url: the URL reader's text; Http: the transport's
    std::uint16_t status = 0;  // Status

    static BlobUploadError url(std::string text) { return {Kind::Url, std::move(text), 0}; }
    static BlobUploadError http(std::string text) { return {Kind::Http, std::move(text), 0}; }
    static BlobUploadError rejected(std::uint16_t status) { return {Kind::Status, {}, status}; }
    static BlobUploadError decode() { return {Kind::Decode, {}, 0}; }

    std::string display() const;
    // The variant's name with its payload: Url("..."), Http("..."), Status(413), Decode.
    std::string debug() const;
    bool operator==(const BlobUploadError&) const = default;
};

// POSTs `bytes` unchanged to the kind's path of the daemon's HTTP service with the link's
// credential; the daemon's blob id (non-empty). Without a link: Status 503 and no request. No retry.
net::awaitable<Result<std::string, BlobUploadError>> upload(std::string bytes, BlobKind kind,
                                                            const daemon_client::DaemonHttpEndpoint& endpoint);

}  // namespace quorvale::agent::daemon_client::blob
