// shutdown_request.cpp: asking a daemon to exit over a short link of its own.
// Authenticated exactly like the regular link, but without a hello; the whole exchange has 10 s.
#include "daemon_client/client.hpp"
#include "daemon_client/handshake.hpp"

namespace quorvale::agent::daemon_client {

namespace {

// Takes the token source and URL by value, so the coroutine's frame owns them across its
// suspensions; `connector` is only referenced and must outlive the exchange.
net::awaitable<Result<void, std::string>> ask_to_exit(TokenSource token_source, std::string url,
                                                      LinkConnector& connector) {
    // Loaded before the socket is opened: a token that cannot be loaded ends the request without
    // contacting the daemon.
    auto token = co_await load_token(std::move(token_source));
    if (!token.ok()) co_return Err(token.error().probe_text());
    auto opened = co_await open_socket(connector, std::move(url));
    if (!opened.ok()) co_return Err(std::string("daemon unreachable"));
    auto socket = std::move(opened).value();

    EventBuffer events;
    auto credential = co_await authenticate(*socket, std::move(token).value(), events);
    if (!credential.ok()) {
        co_await socket->close();
        co_return Err(credential.error().probe_text());
    }
    // Uses the buffer `authenticate` was given. Only success or failure counts here; the content
    // of the answer is dropped.
    auto answered = co_await pump_handshake_events(*socket, "system.shutdown", std::nullopt, 3, events);
    // Closed before the result is looked at, so a failed request closes the socket too.
    co_await socket->close();
    if (!answered.ok()) co_return Err(answered.error().probe_text());
    co_return Result<void, std::string>{};
}

}  // namespace

net::awaitable<Result<void, std::string>> DaemonClient::request_shutdown(const DaemonPaths& paths, std::string url,
                                                                         LinkConnector& connector,
                                                                         async::Clock& clock) {
    // Nothing runs until this is awaited, so the deadline below also covers loading the token and
    // connecting.
    auto asking = ask_to_exit(paths.token, std::move(url), connector);
    auto outcome = co_await async::with_timeout(clock, kShutdownRequestDeadline, std::move(asking));
    // An empty outcome means the deadline passed; a failure within the exchange arrives as the
    // inner result's error. `stop_incompatible_daemon` gives up on either.
    if (!outcome) co_return Err(std::string("daemon shutdown handshake timed out"));
    co_return std::move(*outcome);
}

}  // namespace quorvale::agent::daemon_client
