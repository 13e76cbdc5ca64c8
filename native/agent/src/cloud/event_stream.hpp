// event_stream.hpp: an authorised server-sent-events request of the cloud for the signed-in
// account, and the line buffer its readers split the body with. The settings-sync task and the
// remote-task service both open their streams here; reading and interpreting the body is theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "cloud/client.hpp"
#include "cloud/errors.hpp"
#include "http_client/http_client.hpp"

namespace quorvale::agent::cloud {

// The answer's head must arrive within this; the body has no limit here.
inline constexpr std::chrono::seconds kStreamHeadLimit{15};
// A line of either stream may be this long, its line feed not counted.
inline constexpr std::size_t kStreamLineLimit = 1024 * 1024;

// Opens GET `path` (relative to the base URL, with its query) for the session `generation`
// names: the bearer token, Accept "text/event-stream", the device headers; one repetition with a
// renewed token after a 401; a non-success answer as its decoded error; an answer of a session
// that ended meanwhile dropped. The body is left unread.
net::awaitable<Result<http_client::ResponseStream, CloudError>> open_event_stream(const CloudApiClient& client,
                                                                                   std::string path,
                                                                                   std::uint64_t generation);

// One request with `token`, its head awaited: the answer of any status, or the transport error.
net::awaitable<Result<http_client::ResponseStream, CloudError>> build_event_stream_request(
    const CloudApiClient& client, const std::string& path, std::uint64_t generation, const std::string& token);

// The body of a stream split into LF-terminated lines.
class EventLineBuffer {
public:
    explicit EventLineBuffer(std::size_t limit = kStreamLineLimit) : limit_(limit) {}

    // Adds a chunk; false when more than the limit is now buffered without any line feed.
    [[nodiscard]] bool append(std::string_view chunk);
    // The next complete line, its line feed included; nothing while none is complete.
    std::optional<std::string> next_line();
    std::size_t buffered() const noexcept { return buffer_.size(); }

private:
    std::size_t limit_;
    std::string buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
};

}  // namespace quorvale::agent::cloud
