// http_endpoint.hpp: the daemon's own HTTP service (blob store, task files, exports) as the agent
// reaches it: the base URL and credential of the current link, and the one HTTP client that every
// request to that service goes through. Beast stays in transport.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/byte_source.hpp"
#include "async/channel.hpp"
#include "async/rw_cell.hpp"
#include "base/result.hpp"
#include "daemon_client/paths.hpp"

namespace quorvale::agent::daemon_client {

namespace net = boost::asio;

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The answer of one HTTP request to the daemon, read whole.
struct HttpAnswer {
    unsigned status = 0;
    std::string body;
};

// An answer whose body arrives while it is passed on: the head at once, then the body, read from
// `source` when it is set, else the pieces `body` yields until every sender is gone. Dropping
// either ends the transfer and its connection.
struct StreamedHttpAnswer {
    unsigned status = 0;
    // Names in lower case, in arrival order.
    HeaderPairs headers;
    async::Receiver<std::vector<std::uint8_t>> body;
    std::unique_ptr<async::ByteSource> source = nullptr;

    const std::string* header(std::string_view name) const;
    // The body as one source, whichever form it came in.
    std::unique_ptr<async::ByteSource> take_body();

    // An answer whose body is read from `source` by whoever passes it on.
    static StreamedHttpAnswer read_from(unsigned status, HeaderPairs headers, std::unique_ptr<async::ByteSource> source) {
        auto [unused, none] = async::channel<std::vector<std::uint8_t>>(1);
        return StreamedHttpAnswer{status, std::move(headers), std::move(none), std::move(source)};
    }
};

// DaemonHttpClient: sends requests to "http://" URLs of the daemon, each over a connection of its
// own. Errors are the transport failure's text. Safe for concurrent use.
class DaemonHttpClient {
public:
    virtual ~DaemonHttpClient() = default;
    // One POST; the answer's body is read whole, at most 1 MiB.
    virtual net::awaitable<Result<HttpAnswer, std::string>> post(std::string url, HeaderPairs headers,
                                                                 std::string body) = 0;
    // One GET; the answer's body is streamed.
    virtual net::awaitable<Result<StreamedHttpAnswer, std::string>> get(std::string url, HeaderPairs headers) = 0;
};

// The Beast client; the only one outside tests.
std::shared_ptr<DaemonHttpClient> beast_http_client();

using SharedHttpAccess = std::shared_ptr<async::RwCell<std::optional<DaemonHttpAccess>>>;

// DaemonHttpEndpoint: the link's base URL and credential, filled by the daemon client whenever a
// link authenticates, and the client to send with. Copies share both.
class DaemonHttpEndpoint {
public:
    DaemonHttpEndpoint(SharedHttpAccess access, std::shared_ptr<DaemonHttpClient> client)
        : access_(std::move(access)), client_(std::move(client)) {}

    // A copy of the pair as it is now; nothing before a link authenticated.
    std::optional<DaemonHttpAccess> current() const { return access_ ? access_->read() : std::nullopt; }
    DaemonHttpClient& client() const { return *client_; }

private:
    SharedHttpAccess access_;
    std::shared_ptr<DaemonHttpClient> client_;
};

// The URL of `base_url` with its path replaced by `path` (which starts with "/"); query and
// fragment dropped. The error is the URL reader's text.
[[nodiscard]] Result<std::string, std::string> with_path(std::string_view base_url, std::string_view path);

// The URL of `base_url` with each segment appended to its path as one percent-encoded segment:
// "/", "\" and "%" are escaped with the path percent-encode set, so a segment can neither split
// nor form a dot segment on the daemon's side. Fails when the base cannot take segments.
[[nodiscard]] Result<std::string, std::string> with_segments(std::string_view base_url,
                                                             const std::vector<std::string>& segments);

}  // namespace quorvale::agent::daemon_client
