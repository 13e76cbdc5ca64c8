// link_service.cpp: the shared record of the agent's device-link service as the gateway sees it.
// The record only routes to the running engine; while none runs, checks find nothing.
#include "ports/link_service.hpp"

#include "base/text.hpp"

namespace quorvale::agent::ports {

std::vector<api::http::IpAddress> parse_trusted_proxies(std::string_view text) {
    std::vector<api::http::IpAddress> addresses;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        const std::string_view piece = text::trim_white_space(text.substr(start, end - start));
        if (auto address = api::http::IpAddress::parse(piece)) addresses.push_back(*address);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return addresses;
}

// Only the sender of the watch pair is kept; receivers come later from roster_changes(), which
// subscribes to it. The override, proxy list and mode are const, so their readers need no lock.
LinkService::LinkService(LinkServiceOptions options, std::vector<api::http::IpAddress> trusted)
    : advertise_override_(std::move(options.advertise_override)),
      trusted_proxies_(std::move(trusted)),
      server_mode_(options.server_mode),
      gateway_endpoint_(options.gateway_endpoint),
      roster_(async::watch<std::uint64_t>(0).first) {}

std::shared_ptr<LinkService> LinkService::create(LinkServiceOptions options, const Environment& env) {
    std::vector<api::http::IpAddress> trusted;
    if (auto value = env.get(kTrustedProxiesVariable); value && text::is_valid_utf8(*value)) {
        trusted = parse_trusted_proxies(*value);
    }
    // The constructor is private, which std::make_shared could not call, hence the plain new.
    return std::shared_ptr<LinkService>(new LinkService(std::move(options), std::move(trusted)));
}

bool LinkService::is_trusted_proxy(const api::http::IpAddress& address) const {
    const bool loopback = address.is_v4() ? address.bytes[0] == 127 : address == address.loopback_of_family();
    if (loopback) return true;
    for (const auto& entry : trusted_proxies_) {
        if (entry == address) return true;
    }
    return false;
}

api::http::SocketAddress LinkService::gateway_endpoint() const {
    std::lock_guard lock(mutex_);
    return gateway_endpoint_;
}

void LinkService::start(std::shared_ptr<LinkServiceEngine> engine) {
    std::lock_guard lock(mutex_);
    engine_ = std::move(engine);
}

void LinkService::stop() {
    std::lock_guard lock(mutex_);
    // Drops only the record's reference: a call that already copied the pointer keeps the engine
    // alive until it finishes.
    engine_.reset();
}

bool LinkService::is_running() const {
    std::lock_guard lock(mutex_);
    return engine_ != nullptr;
}

std::shared_ptr<LinkServiceEngine> LinkService::engine() const {
    std::lock_guard lock(mutex_);
    return engine_;
}

net::awaitable<std::optional<std::string>> LinkService::verify_control_credential(std::string credential) {
    // The local copy keeps the engine alive across the co_await, and the mutex is already released
    // before the coroutine can suspend.
    auto running = engine();
    if (!running) co_return std::nullopt;
    co_return co_await running->verify_control_credential(std::move(credential));
}

net::awaitable<Result<void, Error>> LinkService::on_endpoint_changed(api::http::SocketAddress address) {
    {
        // The block must end before engine() is called, since that locks the same non-recursive
        // mutex. The address is stored even with no engine running, so gateway_endpoint() reports
        // it either way.
        std::lock_guard lock(mutex_);
        gateway_endpoint_ = address;
    }
    auto running = engine();
    if (!running) co_return Result<void, Error>{};
    co_return co_await running->refresh_endpoint(address);
}

void LinkService::notify_roster_changed() {
    // Returning true marks every call as a change; the counter only gives receivers a new value.
    roster_.send_if_modified([](std::uint64_t& version) {
        ++version;
        return true;
    });
}

}  // namespace quorvale::agent::ports
