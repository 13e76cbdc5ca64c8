// factories.cpp: the six client configurations and the once-only shared client.
// Builds run on the blocking pool: building reads the system's trust roots and proxy settings.
#include "http_client/factories.hpp"

#include <exception>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "program/version.hpp"

namespace quorvale::agent::http_client {

namespace net = boost::asio;
using namespace std::chrono_literals;

// The configuration sits behind a shared pointer to const, so copies of a factory share it. It
// runs anew for each build and yields a fresh builder, which a caller may adjust without touching
// the next build.
HttpClientFactory make_factory(std::function<ClientBuilder()> configure) {
    return std::make_shared<const std::function<ClientBuilder()>>(std::move(configure));
}

HttpClientFactory update_check_factory(std::string user_agent) {
    return make_factory([user_agent = std::move(user_agent)] {
        ClientBuilder builder;
        builder.user_agent = user_agent;
        builder.connect_timeout = 10s;
        builder.request_timeout = 15s;
        return builder;
    });
}

HttpClientFactory update_download_factory(std::string user_agent) {
    return make_factory([user_agent = std::move(user_agent)] {
        ClientBuilder builder;
        builder.user_agent = user_agent;
        builder.connect_timeout = 10s;
        // No request_timeout is set here, unlike in the update check: a limit on the whole request
        // would also cut off a download that is slow but still moving.
        builder.read_timeout = 30s;
        return builder;
    });
}

HttpClientFactory rule_pack_factory() {
    return make_factory([] {
        ClientBuilder builder;
        // Fixed on purpose: the rule mirrors know this client by it, whatever the agent's version.
        builder.user_agent = "quorvale-agent/0.1.0";
        builder.request_timeout = 15s;
        return builder;
    });
}

namespace {

ClientBuilder cloud_builder() {
    ClientBuilder builder;
    builder.user_agent = fmt::format("Quorvale/{}", program::kAgentVersion);
    builder.connect_timeout = 10s;
    builder.keepalive_idle = 30s;
    // The cloud's requests carry the password, the tokens and the account's data: another
    // origin (a redirect planted on the path) never receives them.
    builder.redirect_scope = RedirectScope::own_origin;
    return builder;
}

}  // namespace

HttpClientFactory cloud_request_factory() {
    return make_factory([] {
        ClientBuilder builder = cloud_builder();
        builder.request_timeout = 15s;
        builder.pool_idle = 15s;
        return builder;
    });
}

HttpClientFactory cloud_stream_factory() {
    // The shared cloud settings go out unchanged. The 15s request_timeout of cloud_request_factory
    // must stay out of cloud_builder, or it would apply to streams too.
    return make_factory([] { return cloud_builder(); });
}

HttpClientFactory analytics_factory() {
    return make_factory([] {
        ClientBuilder builder;
        builder.request_timeout = 15s;
        return builder;
    });
}

std::string HttpClientError::display() const {
    if (kind == Kind::interrupted) return fmt::format("HTTP client construction was interrupted: {}", detail);
    return detail;
}

net::awaitable<Result<HttpClient, HttpClientError>> build_on_blocking_pool(HttpClientFactory factory,
                                                                          std::function<void(ClientBuilder&)> adjust) {
    // Taken before the job is handed over, so that the client is built for the caller's executor
    // and not for the pool that runs the job.
    auto executor = co_await net::this_coro::executor;
    auto job = [factory = std::move(factory), adjust = std::move(adjust), executor]() -> Result<HttpClient, Error> {
        ClientBuilder builder = (*factory)();
        if (adjust) adjust(builder);
        return builder.build(executor);
    };
    // Stays empty only when the co_await below throws, which keeps a build that never gave a
    // result apart from one that returned an error.
    std::optional<Result<HttpClient, Error>> built;
    std::string failure;
    try {
        built.emplace(co_await async::run_blocking(std::move(job)));
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown failure";
    }
    if (!built) co_return Err(HttpClientError{.kind = HttpClientError::Kind::interrupted, .detail = std::move(failure)});
    if (!*built) co_return Err(HttpClientError{.kind = HttpClientError::Kind::build, .detail = built->error().display()});
    co_return std::move(*built).value();
}

SharedHttpClient::SharedHttpClient(HttpClientFactory factory) : cell_(std::make_shared<detail::SharedCell>()) {
    cell_->factory = std::move(factory);
}

// At most one build runs at a time per cell. If A and B both find it empty, A takes the guard and
// builds while B suspends; B then finds A's client at the second check and returns a copy.
net::awaitable<Result<HttpClient, HttpClientError>> shared_client(SharedHttpClient shared) {
    auto cell = shared.cell_;
    {
        // The mutex covers only short looks at the client and is released before any co_await,
        // since a coroutine may resume on another thread than the one that locked it.
        std::lock_guard lock(cell->mutex);
        if (cell->client) co_return *cell->client;
    }
    auto guard = co_await cell->building.lock();
    {
        // Built by the caller that held the guard before this one.
        std::lock_guard lock(cell->mutex);
        if (cell->client) co_return *cell->client;
    }
    // The client is tied to the executor of whichever caller builds it, and later callers on other
    // executors receive that same client.
    auto built = co_await build_on_blocking_pool(cell->factory);
    // A failure is not stored: the cell stays empty, and the next caller to get the guard tries
    // again.
    if (!built) co_return Err(std::move(built).error());
    std::lock_guard lock(cell->mutex);
    // Copy into the cell first, then move out to the caller; the other way round would store a
    // moved-from client.
    cell->client = built.value();
    co_return std::move(built).value();
}

}  // namespace quorvale::agent::http_client
