// blob.cpp: the blob upload over the daemon's HTTP service.
#include "daemon_client/blob.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/error.hpp"

namespace quorvale::agent::daemon_client::blob {

namespace json = boost::json;

// Turns one upload into a single POST and maps each way it can end to one BlobUploadError kind.
// upload() reads the link's current base URL and credential, joins the path for the blob kind,
// sends the bytes and takes blobId from the JSON reply. The first failing step ends the coroutine,
// so the error also tells how far the upload got: Url means that nothing was sent, Decode that the
// daemon answered 2xx with readable JSON but no usable id.
std::string_view blob_path(BlobKind kind) noexcept {
    return kind == BlobKind::Plugin ? "/blobs/plugins" : "/blobs/torrents";
}

std::string BlobUploadError::display() const {
    switch (kind) {
        case Kind::Url: return "daemon URL is invalid: " + text;
        case Kind::Http: return "daemon blob upload transport failed: " + text;
        case Kind::Status: return "daemon blob upload rejected with HTTP " + std::to_string(status);
        case Kind::Decode: return "daemon blob upload response has no blobId";
    }
    return text;
}

std::string BlobUploadError::debug() const {
    switch (kind) {
        case Kind::Url: return "Url(" + debug_quoted(text) + ")";
        case Kind::Http: return "Http(" + debug_quoted(text) + ")";
        case Kind::Status: return "Status(" + std::to_string(status) + ")";
        case Kind::Decode: return "Decode";
    }
    return text;
}

net::awaitable<Result<std::string, BlobUploadError>> upload(std::string bytes, BlobKind kind,
                                                            const daemon_client::DaemonHttpEndpoint& endpoint) {
    auto access = endpoint.current();
    if (!access) co_return Err(BlobUploadError::rejected(503));
    auto url = daemon_client::with_path(access->base_url, blob_path(kind));
    if (!url) co_return Err(BlobUploadError::url(std::move(url).error()));

    daemon_client::HeaderPairs headers;
    headers.emplace_back("authorization", "Bearer " + access->credential);
    headers.emplace_back("content-type", "application/octet-stream");
    auto reply = co_await endpoint.client().post(std::move(url).value(), std::move(headers), std::move(bytes));
    if (!reply) co_return Err(BlobUploadError::http(std::move(reply).error()));
    // Only 200 to 299 passes; a 302 or 413 that reaches this point becomes Status with that
    // number, and the reply's body is not read.
    if (reply->status < 200 || reply->status > 299) {
        co_return Err(BlobUploadError::rejected(static_cast<std::uint16_t>(reply->status)));
    }
    boost::system::error_code parse_error;
    const json::value body = json::parse(reply->body, parse_error);
    // A 2xx body that is not JSON counts as Http with the parser's message, not as Decode.
    if (parse_error) co_return Err(BlobUploadError::http(parse_error.message()));
    // The object test comes first because as_object() needs an object; a body of [] gives a null
    // blob_id and ends in Decode, as do {"blobId":7} and {"blobId":""}.
    const auto* blob_id = body.is_object() ? body.as_object().if_contains("blobId") : nullptr;
    if (blob_id == nullptr || !blob_id->is_string() || blob_id->as_string().empty()) {
        co_return Err(BlobUploadError::decode());
    }
    co_return std::string(blob_id->as_string());
}

}  // namespace quorvale::agent::daemon_client::blob
