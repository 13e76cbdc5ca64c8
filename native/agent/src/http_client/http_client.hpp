// http_client.hpp: the agent's own outgoing HTTP clients: the settings a client is built from, the
// built client (a cheap handle; copies share one connection pool) and its responses, read as
// they arrive. Only http and https are ever spoken, on the first request and on every redirect.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/task.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "http_client/types.hpp"

namespace quorvale::agent::http_client {

namespace detail {
struct Transfer;
struct ClientCore;
}  // namespace detail

class HttpClient;

// How a client reaches the network.
struct ProxySetting {
    enum class Mode {
        system,  // the proxy variables of the environment (http_proxy, https_proxy, all_proxy, no_proxy)
        none,    // no proxy whatever the environment says
        fixed,   // `url` for every scheme, except the hosts `no_proxy` lists
    };
    Mode mode = Mode::system;
    std::string url;
    std::string no_proxy;
};

// Which redirects a client follows. Every client refuses one from https to plain http and never
// carries a body or credentials to another origin; `own_origin` refuses any other origin at all.
enum class RedirectScope { any_origin, own_origin };

// A client's settings before it is built. The starting values are those every client shares.
struct ClientBuilder {
    HeaderList default_headers{{"Accept", "*/*"}};
    std::optional<std::string> user_agent;
    // Setting up a connection: TCP, proxy handshake and TLS.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // One exchange, from sending the request to the end of the body.
    std::optional<std::chrono::milliseconds> request_timeout;
    // Less than one byte received within this time ends the transfer.
    std::optional<std::chrono::seconds> read_timeout;
    std::chrono::seconds pool_idle{90};
    std::chrono::seconds keepalive_idle{15};
    std::chrono::seconds keepalive_interval{15};
    int keepalive_probes = 3;
    long max_redirects = 10;
    RedirectScope redirect_scope = RedirectScope::any_origin;
    ProxySetting proxy;

    // No proxy at all, the environment's included.
    ClientBuilder& without_proxy();
    // One proxy for every scheme; an address without a scheme is an HTTP proxy.
    ClientBuilder& with_proxy(std::string url, std::string no_proxy);

    // Fails with the reason when a setting cannot be used (a user agent that is not a header
    // value, a proxy address curl cannot take). libcurl is loaded by the requests, which fail
    // with the reason when it cannot be. Transfers of the client run on `executor`.
    [[nodiscard]] Result<HttpClient, Error> build(async::Executor executor) const;
};

// The request that follows a redirect answer `status` of `sent` to `target` (resolved against
// the address that answered), or why it is refused. `first_url` is the address the caller asked
// for: its origin is the client's own for `RedirectScope::own_origin`.
Result<Request, Error> redirect_request(const Request& sent, std::string_view first_url, long status,
                                        std::string_view target, RedirectScope scope);

// A response whose body is read piece by piece. Dropping it stops the transfer at once.
class ResponseStream {
public:
    ResponseStream(ResponseStream&&) noexcept = default;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    const ResponseHead& head() const noexcept { return head_; }
    long status() const noexcept { return head_.status; }

    // The next piece of the body as it arrives; nothing at its end; the error of a transfer cut
    // short (time-out, connection lost).
    boost::asio::awaitable<Result<std::optional<std::string>, Error>> next();

private:
    friend class HttpClient;
    ResponseStream(std::shared_ptr<detail::Transfer> transfer, ResponseHead head);
    void abandon();

    std::shared_ptr<detail::Transfer> transfer_;
    ResponseHead head_;
    bool ended_ = false;
};

// A whole response read into memory.
struct Response {
    ResponseHead head;
    std::string body;
    bool body_too_large = false;  // the body went past the caller's limit; `body` is then empty

    long status() const noexcept { return head.status; }
    const std::string* header(std::string_view name) const { return head.header(name); }
};

class HttpClient {
public:
    // Sends the request and waits for the head of the answer; `head_limit`, when given, bounds
    // that wait alone, never the body that follows.
    boost::asio::awaitable<Result<ResponseStream, Error>> open(
        Request request, std::optional<std::chrono::milliseconds> head_limit = std::nullopt) const;

    // The whole answer; a body past `body_limit` bytes stops the transfer and is not kept.
    boost::asio::awaitable<Result<Response, Error>> fetch(Request request, std::size_t body_limit) const;

    const ClientBuilder& settings() const;
    // Whether both handles are copies of one built client (one connection pool).
    bool same_client(const HttpClient& other) const noexcept { return core_ == other.core_; }

private:
    friend struct ClientBuilder;
    explicit HttpClient(std::shared_ptr<const detail::ClientCore> core) : core_(std::move(core)) {}
    std::shared_ptr<const detail::ClientCore> core_;
};

}  // namespace quorvale::agent::http_client
