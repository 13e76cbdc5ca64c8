// factories.hpp: the configurations of the agent's own HTTP clients, the client error, and the
// shared client that is built once, on first use, and then handed to every caller.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/mutex.hpp"
#include "http_client/http_client.hpp"

namespace quorvale::agent::http_client {

// A configuration: each call returns a fresh builder with its settings. Immutable, callable from
// any thread.
using HttpClientFactory = std::shared_ptr<const std::function<ClientBuilder()>>;

HttpClientFactory make_factory(std::function<ClientBuilder()> configure);

// The update check: connect 10 s, whole request 15 s.
HttpClientFactory update_check_factory(std::string user_agent);
// The update package: connect 10 s, less than a byte in 30 s ends it; no overall limit.
HttpClientFactory update_download_factory(std::string user_agent);
// The signed rule packs: a fixed user agent, whole request 15 s.
HttpClientFactory rule_pack_factory();
// The cloud's requests: connect 10 s, whole request 15 s, idle pooled connections kept 15 s.
HttpClientFactory cloud_request_factory();
// The cloud's event streams: connect 10 s and no other limit, so a stream lasts as long as the server keeps it.
HttpClientFactory cloud_stream_factory();
// Analytics events: no user agent, whole request 15 s.
HttpClientFactory analytics_factory();

// Building a client failed.
struct HttpClientError {
    enum class Kind {
        build,        // the builder refused its settings; `detail` is its reason
        interrupted,  // the build job did not finish; `detail` says why
    };
    Kind kind = Kind::build;
    std::string detail;

    std::string display() const;
};

namespace detail {
struct SharedCell {
    HttpClientFactory factory;
    async::AsyncMutex building;
    std::mutex mutex;
    std::optional<HttpClient> client;
};
}  // namespace detail

// A client that does not depend on an egress plan: empty until its first successful build, then
// the same client for every caller for the rest of the process. Copies share the cell.
class SharedHttpClient {
public:
    explicit SharedHttpClient(HttpClientFactory factory);
    const HttpClientFactory& factory() const noexcept { return cell_->factory; }

private:
    friend boost::asio::awaitable<Result<HttpClient, HttpClientError>> shared_client(SharedHttpClient shared);
    std::shared_ptr<detail::SharedCell> cell_;
};

// The built client, building it on the blocking pool first when the cell is empty. Callers that
// arrive during a build wait for it; a failed build leaves the cell empty for the next caller.
boost::asio::awaitable<Result<HttpClient, HttpClientError>> shared_client(SharedHttpClient shared);

// Runs the factory and the build on the blocking pool; the client's transfers run on the
// awaiting task's executor.
boost::asio::awaitable<Result<HttpClient, HttpClientError>> build_on_blocking_pool(HttpClientFactory factory,
                                                                                  std::function<void(ClientBuilder&)> adjust = {});

}  // namespace quorvale::agent::http_client
