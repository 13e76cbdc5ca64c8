// http_client.cpp: building a client and running its requests on the client's multi handle.
// The request's easy handle is set up off the strand (nothing else sees it yet); from the moment
// it is started only the strand touches it.
#include "http_client/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "async/clock.hpp"
#include "base/ascii.hpp"
#include "base/url_userinfo.hpp"
#include "http/types.hpp"
#include "http_client/curl_multi.hpp"

namespace quorvale::agent::http_client {

namespace net = boost::asio;

namespace detail {

struct ClientCore {
    ClientBuilder settings;
    std::string proxy_url;  // the fixed proxy with its scheme
    async::Executor executor;
    int keepalive_probes = 0;

    // The transfer engine, made at the first request: libcurl and the libraries it draws in are
    // loaded only once something is fetched, not by every part of the agent that may fetch. The
    // engine is let go once idle (its kept connections past the client's pool time), so an agent
    // that has stopped fetching unloads libcurl again.
    Result<std::shared_ptr<CurlMulti>, Error> transfer_engine() const {
        std::lock_guard lock(engine->mutex);
        if (!engine->multi) {
            std::weak_ptr<EngineSlot> slot = engine;
            auto made = CurlMulti::create(executor, keepalive_probes, settings.pool_idle, [slot](CurlMulti& idle) {
                const auto held = slot.lock();
                if (!held) return;
                std::shared_ptr<CurlMulti> dropped;
                std::lock_guard lock(held->mutex);
                // A later engine may have taken its place already.
                if (held->multi.get() == &idle) dropped = std::move(held->multi);
                // `dropped` goes after the lock: the caller still holds the engine, which ends later.
            });
            if (!made) return Err(std::move(made).error());
            engine->multi = std::move(made).value();
        }
        return engine->multi;
    }

private:
    struct EngineSlot {
        std::mutex mutex;
        std::shared_ptr<CurlMulti> multi;
    };
    std::shared_ptr<EngineSlot> engine = std::make_shared<EngineSlot>();
};

}  // namespace detail

namespace {

using detail::CurlMulti;
using detail::Piece;
using detail::Transfer;

// The scheme of `url` in lower case, or empty when it names none.
std::string scheme_of(std::string_view url) {
    const auto end = url.find(':');
    if (end == std::string_view::npos || end == 0) return {};
    const auto scheme = url.substr(0, end);
    const bool plain = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    });
    return plain ? text::to_ascii_lower(scheme) : std::string();
}

bool header_value_text(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 32 && byte != '\t') || byte == 127;
    });
}

// host, host:port, [v6]:port, with an optional user:password@ in front.
bool usable_authority(std::string_view authority) {
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        host = authority.substr(1, close - 1);
        const auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return false;
            port = rest.substr(1);
        }
        if (!std::all_of(host.begin(), host.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; })) {
            return false;
        }
    } else {
        if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty()) return false;
        if (!std::all_of(host.begin(), host.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
            })) {
            return false;
        }
    }
    return port.size() <= 5 && std::all_of(port.begin(), port.end(), text::is_ascii_digit);
}

Result<std::string, Error> usable_proxy(std::string_view address) {
    std::string url = address.find("://") == std::string_view::npos ? "http://" + std::string(address) : std::string(address);
    constexpr std::array<std::string_view, 6> kSchemes{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    const std::string scheme = scheme_of(url);
    if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end()) {
        return Err(Error::message(fmt::format("unsupported proxy scheme in {:?}", url)));
    }
    std::string_view rest(url);
    rest.remove_prefix(rest.find("://") + 3);
    const auto authority = rest.substr(0, rest.find('/'));
    if (!usable_authority(authority)) return Err(Error::message(fmt::format("invalid proxy address {:?}", url)));
    return url;
}

// scheme://host:port with the scheme and host in lower case and the scheme's port filled in;
// empty when `url` is not an absolute http or https address with a host.
std::string origin_of(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return {};
    const std::string scheme = text::to_ascii_lower(parsed->scheme());
    if (scheme != "http" && scheme != "https") return {};
    std::string port(parsed->port());
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    return fmt::format("{}://{}:{}", scheme, text::to_ascii_lower(parsed->encoded_host()), port);
}

bool redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute address a Location header names, resolved against the address that answered
// (curl only works it out once the transfer is over, too late to decide the hop); empty when
// it is no URI reference.
std::string resolve_location(std::string_view answered, std::string_view location) {
    while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) location.remove_prefix(1);
    while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
    const auto base = boost::urls::parse_uri(answered);
    const auto reference = boost::urls::parse_uri_reference(location);
    if (!base || !reference) return {};
    boost::urls::url resolved(*base);
    if (!resolved.resolve(*reference)) return {};
    return std::string(resolved.buffer());
}

void drop_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const auto& header) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return api::http::iequals_ascii(header.first, name); });
    });
}

// A header that proves who sends the request: the standard ones and any whose name says it holds
// a key, a token, a secret or a session ("app-key", "X-Api-Key", "X-Auth-Token", ...).
bool is_credential_header(std::string_view name) {
    const std::string lower = text::to_ascii_lower(name);
    constexpr std::string_view kHints[] = {"auth", "cookie", "key", "token", "secret", "session", "password", "credential",
                                           "signature"};
    return std::any_of(std::begin(kHints), std::end(kHints),
                       [&](std::string_view hint) { return lower.find(hint) != std::string::npos; });
}

void set_headers(Transfer& transfer, const ClientBuilder& settings, const HeaderList& extra, bool has_body) {
    const auto& curl = transfer.curl;
    const auto named_by_request = [&](const std::string& name) {
        return std::any_of(extra.begin(), extra.end(),
                           [&](const auto& header) { return api::http::iequals_ascii(header.first, name); });
    };
    const auto append = [&](const std::string& name, const std::string& value) {
        // curl leaves out a header given as "Name:"; "Name;" sends it with an empty value.
        const std::string line = value.empty() ? name + ";" : fmt::format("{}: {}", name, value);
        transfer.headers = curl.slist_append(transfer.headers, line.c_str());
    };
    for (const auto& [name, value] : settings.default_headers) {
        if (!named_by_request(name)) append(name, value);
    }
    for (const auto& [name, value] : extra) append(name, value);
    if (has_body && !named_by_request("Expect")) transfer.headers = curl.slist_append(transfer.headers, "Expect:");
    curl.easy_setopt(transfer.easy, CURLOPT_HTTPHEADER, transfer.headers);
}

void configure(const detail::ClientCore& core, Transfer& transfer, const Request& request) {
    const auto& curl = transfer.curl;
    const ClientBuilder& settings = core.settings;
    CURL* easy = transfer.easy;
    transfer.multi->attach(transfer);
    curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed hop by hop in `HttpClient::open`, never by curl itself.
    curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keepalive_idle.count()));
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keepalive_interval.count()));
    curl.easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.pool_idle.count()));
    curl.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (settings.connect_timeout) {
        curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout->count()));
    }
    if (settings.request_timeout) {
        curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout->count()));
    }
    if (settings.read_timeout) {
        curl.easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl.easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.read_timeout->count()));
    }
    if (settings.user_agent) curl.easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent->c_str());
    switch (settings.proxy.mode) {
        case ProxySetting::Mode::system:
            break;
        case ProxySetting::Mode::none:
            curl.easy_setopt(easy, CURLOPT_PROXY, "");
            curl.easy_setopt(easy, CURLOPT_NOPROXY, "*");
            break;
        case ProxySetting::Mode::fixed:
            curl.easy_setopt(easy, CURLOPT_PROXY, core.proxy_url.c_str());
            curl.easy_setopt(easy, CURLOPT_NOPROXY, settings.proxy.no_proxy.c_str());
            break;
    }
    const std::string method = request.method.empty() ? std::string("GET") : request.method;
    const bool has_body = request.body.has_value();
    if (has_body) {
        transfer.body = *request.body;
        curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size()));
        curl.easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.body.data());
        if (method != "POST") curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    set_headers(transfer, settings, request.headers, has_body);
}

// The next piece of `transfer`. A piece already waiting is taken at once: a small answer's head,
// body and end come in one turn of the strand, and waiting for each in a trip through the
// runtime's queue would cost two more wake-ups per request. Taking it makes room, so a transfer
// paused on a full channel is asked to go on.
//
// Otherwise the transfer pauses when the channel refuses a piece, and that happens not only when
// the channel is full: with the Asio of Boost 1.81, a cancelled receive (a read that lost a race)
// leaves an empty channel refusing every piece until the next receive begins. So the strand is
// asked to go on once this receive stands, whether or not it found a piece at once; asked only
// after a piece was taken, a piece refused while no one waited would stay held until some other
// receive ended.
net::awaitable<std::tuple<boost::system::error_code, Piece>> receive(std::shared_ptr<Transfer> transfer) {
    std::optional<std::tuple<boost::system::error_code, Piece>> waiting;
    if (transfer->channel.try_receive(
            [&waiting](boost::system::error_code ec, Piece piece) { waiting.emplace(ec, std::move(piece)); })) {
        CurlMulti::room(transfer);
        co_return std::move(*waiting);
    }
    co_return co_await net::async_initiate<const net::as_tuple_t<net::use_awaitable_t<>>&,
                                           void(boost::system::error_code, Piece)>(
        [](auto handler, const std::shared_ptr<Transfer>& waiting) {
            waiting->channel.async_receive(std::move(handler));
            CurlMulti::room(waiting);
        },
        net::as_tuple(net::use_awaitable), transfer);
}

// Stops the transfer when the awaiting frame goes before the head arrived.
struct AbandonUnlessKept {
    std::shared_ptr<Transfer> transfer;
    ~AbandonUnlessKept() {
        if (transfer) CurlMulti::abandon(std::move(transfer));
    }
};

}  // namespace

Result<Request, Error> redirect_request(const Request& sent, std::string_view first_url, long status,
                                        std::string_view target, RedirectScope scope) {
    const auto refuse = [&](std::string_view why) {
        return Err(Error::message(fmt::format("refused redirect to {:?}: {}", text::mask_url_userinfo(target), why)));
    };
    const std::string scheme = scheme_of(target);
    if (scheme != "http" && scheme != "https") return refuse("only http and https are fetched");
    const std::string from = origin_of(sent.url);
    const std::string to = origin_of(target);
    if (to.empty()) return refuse("not an address with a host");
    if (scheme_of(sent.url) == "https" && scheme == "http") return refuse("it leaves https for plain http");
    const bool other_origin = to != from;
    if (scope == RedirectScope::own_origin && to != origin_of(first_url)) return refuse("another origin");

    Request next = sent;
    next.url = std::string(target);
    // As browsers do: a 303 asks for the result with GET, and 301/302 turn a POST into a GET.
    const bool to_get = (status == 303 && sent.method != "HEAD") || ((status == 301 || status == 302) && sent.method == "POST");
    if (to_get) {
        next.method = "GET";
        next.body.reset();
        drop_headers(next.headers, {"Content-Type", "Content-Length", "Transfer-Encoding"});
    }
    if (other_origin) {
        // What was meant for the first server stays with it.
        if (next.body) return refuse("a request body is never sent to another origin");
        std::erase_if(next.headers, [](const auto& header) { return is_credential_header(header.first); });
    }
    return next;
}

const std::string* ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (api::http::iequals_ascii(key, name)) return &value;
    }
    return nullptr;
}

ClientBuilder& ClientBuilder::without_proxy() {
    proxy = ProxySetting{.mode = ProxySetting::Mode::none};
    return *this;
}

ClientBuilder& ClientBuilder::with_proxy(std::string url, std::string no_proxy) {
    proxy = ProxySetting{.mode = ProxySetting::Mode::fixed, .url = std::move(url), .no_proxy = std::move(no_proxy)};
    return *this;
}

Result<HttpClient, Error> ClientBuilder::build(async::Executor executor) const {
    if (user_agent && !header_value_text(*user_agent)) {
        return Err(Error::message("the user agent is not a valid header value"));
    }
    for (const auto& [name, value] : default_headers) {
        if (name.empty() || !header_value_text(name) || name.find(':') != std::string::npos || !header_value_text(value)) {
            return Err(Error::message(fmt::format("invalid default header {:?}", name)));
        }
    }
    auto core = std::make_shared<detail::ClientCore>();
    core->settings = *this;
    if (proxy.mode == ProxySetting::Mode::fixed) {
        auto usable = usable_proxy(proxy.url);
        if (!usable) return Err(std::move(usable).error());
        core->proxy_url = std::move(usable).value();
        if (!header_value_text(proxy.no_proxy)) return Err(Error::message("the no-proxy list holds control characters"));
    }
    core->executor = std::move(executor);
    core->keepalive_probes = keepalive_probes;
    return HttpClient(std::move(core));
}

const ClientBuilder& HttpClient::settings() const { return core_->settings; }

net::awaitable<Result<ResponseStream, Error>> HttpClient::open(Request request,
                                                               std::optional<std::chrono::milliseconds> head_limit) const {
    const auto scheme = scheme_of(request.url);
    if (scheme != "http" && scheme != "https") {
        co_return Err(Error::message(fmt::format("refused URL {:?}: only http and https are fetched", request.url)));
    }
    for (const auto& [name, value] : request.headers) {
        // A line break in a header someone else supplied (a plugin's route) would add headers of its own.
        if (name.empty() || name.find(':') != std::string::npos || !header_value_text(name) || !header_value_text(value)) {
            co_return Err(Error::message(fmt::format("refused request header {:?}", name)));
        }
    }
    auto core = core_;
    const std::string first_url = request.url;
    for (long hops = 0;; ++hops) {
        auto engine = core->transfer_engine();
        if (!engine) co_return Err(std::move(engine).error());
        const std::shared_ptr<CurlMulti> multi = std::move(engine).value();
        auto transfer = std::make_shared<Transfer>(multi->curl(), multi);
        if (transfer->easy == nullptr) co_return Err(Error::message("HTTP client could not start a transfer"));
        configure(*core, *transfer, request);
        AbandonUnlessKept guard{transfer};
        CurlMulti::start(transfer);

        std::tuple<boost::system::error_code, Piece> first;
        if (head_limit) {
            auto raced = co_await async::with_timeout(async::system_clock(), *head_limit, receive(transfer));
            if (!raced) co_return Err(Error::message(fmt::format("no response within {} ms", head_limit->count())));
            first = std::move(*raced);
        } else {
            first = co_await receive(transfer);
        }
        auto& [ec, piece] = first;
        if (ec) co_return Err(Error::message("transfer stopped: " + ec.message()));
        if (piece.kind == Piece::Kind::end) {
            co_return Err(Error::message(piece.error.empty() ? std::string("transfer ended without an answer") : piece.error));
        }
        const std::string* location = redirect_status(piece.head.status) ? piece.head.header("Location") : nullptr;
        if (location != nullptr && !location->empty()) {
            if (hops >= core->settings.max_redirects) {
                co_return Err(Error::message(fmt::format("Maximum ({}) redirects followed", core->settings.max_redirects)));
            }
            const std::string target = resolve_location(request.url, *location);
            if (target.empty()) {
                co_return Err(Error::message(
                    fmt::format("refused redirect to {:?}: not a valid address", text::mask_url_userinfo(*location))));
            }
            auto next = redirect_request(request, first_url, piece.head.status, target, core->settings.redirect_scope);
            if (!next) co_return Err(std::move(next).error());
            request = std::move(next).value();
            continue;  // the guard stops the redirect's transfer
        }
        guard.transfer.reset();
        co_return ResponseStream(std::move(transfer), std::move(piece.head));
    }
}

net::awaitable<Result<Response, Error>> HttpClient::fetch(Request request, std::size_t body_limit) const {
    auto opened = co_await open(std::move(request));
    if (!opened) co_return Err(std::move(opened).error());
    ResponseStream stream = std::move(opened).value();
    Response response{.head = stream.head()};
    for (;;) {
        auto piece = co_await stream.next();
        if (!piece) co_return Err(std::move(piece).error());
        if (!piece->has_value()) break;
        if (response.body.size() + (*piece)->size() > body_limit) {
            response.body_too_large = true;
            response.body.clear();
            break;
        }
        if (response.body.empty()) {
            response.body = std::move(**piece);
        } else {
            response.body += **piece;
        }
    }
    co_return response;
}

ResponseStream::ResponseStream(std::shared_ptr<detail::Transfer> transfer, ResponseHead head)
    : transfer_(std::move(transfer)), head_(std::move(head)) {}

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
    if (this != &other) {
        abandon();
        transfer_ = std::move(other.transfer_);
        head_ = std::move(other.head_);
        ended_ = other.ended_;
    }
    return *this;
}

ResponseStream::~ResponseStream() { abandon(); }

void ResponseStream::abandon() {
    if (transfer_ && !ended_) CurlMulti::abandon(std::move(transfer_));
    transfer_.reset();
}

net::awaitable<Result<std::optional<std::string>, Error>> ResponseStream::next() {
    if (ended_ || !transfer_) co_return std::optional<std::string>();
    auto [ec, piece] = co_await receive(transfer_);
    if (ec) co_return Err(Error::message("transfer stopped: " + ec.message()));
    if (piece.kind == Piece::Kind::data) co_return std::optional<std::string>(std::move(piece.bytes));
    ended_ = true;
    if (piece.kind == Piece::Kind::end && !piece.error.empty()) co_return Err(Error::message(std::move(piece.error)));
    co_return std::optional<std::string>();
}

}  // namespace quorvale::agent::http_client
