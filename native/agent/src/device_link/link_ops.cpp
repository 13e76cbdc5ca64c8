// link_ops.cpp: the user's device-link operations and the upkeep of linked devices.
#include "device_link/link_ops.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "async/task.hpp"
#include "async/wait_any.hpp"
#include "base/log.hpp"
#include "device_link/service/log_target.hpp"
#include "base/text.hpp"
#include "device_link/service/pairing_code.hpp"
#include "link/transport/address.hpp"
#include "link/wire/answers.hpp"

namespace quorvale::agent::device_link {

namespace {

// Shared answer for operations that need the port, its manager or its engine and find it null; the
// client gets this error rather than a wait for the link to start.
link::LinkServiceError unavailable() { return link::link_error(link::LinkErrc::unavailable); }

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 marks a continuation byte:
// "é" is two bytes but counts as 1. The count means something only for valid UTF-8, so
// rename_value checks validity first.
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Device texts equal when every member but the last-seen time is: a refresh that only moved those
// tells clients nothing new.
std::vector<std::string> comparable_device_texts(const std::vector<protocol::LinkDeviceInfo>& devices) {
    // The texts keep the order of the devices, so a caller comparing two results also sees a mere
    // reordering as a change. The loop variable is a copy, which keeps the cleared time out of the
    // caller's list.
    std::vector<std::string> out;
    out.reserve(devices.size());
    for (protocol::LinkDeviceInfo device : devices) {
        device.last_seen_at = 0;
        std::string text;
        device.write_json(text);
        out.push_back(std::move(text));
    }
    return out;
}

// Picks the hub events after which the probe task rereads this device's own profile. An empty
// frame or an event that is not an agent event is simply no trigger.
bool is_identity_trigger(const event_hub::SharedEventFrame& frame) {
    if (!frame) return false;
    const auto* agent = std::get_if<protocol::AgentEvent>(&frame->event.event);
    if (agent == nullptr) return false;
    return agent->kind() == protocol::AgentEventKind::session_changed ||
           agent->kind() == protocol::AgentEventKind::cloud_devices_changed;
}

}  // namespace

// A device that was offline at the last look, or has no recorded exchange, is due at once; one
// that stayed online waits until its last exchange is at least kInfoExchangeAge old, the exact age
// included.
bool info_exchange_due(bool force, bool was_online, std::optional<TimePoint> last, TimePoint now) {
    if (force || !was_online || !last) return true;
    return now - *last >= kInfoExchangeAge;
}

// The gap is cut down to whole seconds and must exceed the limit: with a limit of 60, 60.9 s
// counts as 60 and is not yet due, while 61 s is. A clock reading before the last start also means
// not due.
bool self_heal_due(std::optional<TimePoint> last, TimePoint now) {
    if (!last) return true;
    if (now < *last) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() > kSelfHealGapSeconds;
}

// On time, the plan advances by exactly one interval, so small delays do not add up; late, it
// restarts from now. With an interval of 10, planned 100 gives 110 at now 100, but 113 at now 103.
TimePoint next_probe_tick(TimePoint planned, TimePoint now) {
    if (now > planned) return now + kProbeInterval;
    return planned + kProbeInterval;
}

// Wall-clock expiry in Unix milliseconds, computed without signed overflow. 12.345 s after the
// epoch splits into 12 and 345, giving 12345 plus the lifetime. A time before the epoch, or one
// too large for milliseconds, yields the bare lifetime; a sum past the maximum is capped there.
std::int64_t pairing_code_expiry(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return kPairingCodeTtlMs;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto sub_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t whole = seconds.count();
    // Tested before the multiplication: when whole is at most (kMax - sub_ms) / 1000, whole * 1000
    // + sub_ms cannot exceed kMax.
    if (whole > (kMax - sub_ms) / 1000) return kPairingCodeTtlMs;
    const std::int64_t ms = whole * 1000 + sub_ms;
    return ms > kMax - kPairingCodeTtlMs ? kMax : ms + kPairingCodeTtlMs;
}

// XDG_DOWNLOAD_DIR wins over HOME, and a value of white space alone counts as unset. The result is
// nullopt only when neither gives a path; nothing here checks that the directory exists.
std::optional<std::string> user_download_dir(const Environment& env) {
    if (auto xdg = env.get("XDG_DOWNLOAD_DIR")) {
        std::string dir(text::trim_white_space(*xdg));
        if (!dir.empty()) return dir;
    }
    if (auto home = env.get("HOME")) {
        std::string dir(text::trim_white_space(*home));
        if (!dir.empty()) {
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            // Trailing slashes are gone by now except for the root itself: "/home/a//" gives
            // "/home/a/Downloads", and "/" becomes empty first so that the result is "/Downloads"
            // and not "//Downloads".
            return (dir == "/" ? std::string() : dir) + "/Downloads";
        }
    }
    return std::nullopt;
}

// The configured directory comes first and the environment is the fallback, also when the
// configured value is blank.
std::optional<std::string> local_default_save_dir(const event_hub::EventHub& hub, const Environment& env) {
    {
        // The lock lives only in this block. The reference into the tables must not outlive it, so
        // the text is copied into dir before returning, and the environment is read after the lock
        // is released.
        auto guard = hub.lock();
        const auto& values = guard.tables().daemon().config.values;
        if (const auto found = values.find("default_save_dir"); found != values.end()) {
            std::string dir(text::trim_white_space(found->second));
            if (!dir.empty()) return dir;
        }
    }
    return user_download_dir(env);
}

// A missing name and a blank one both succeed with an empty string, which rename takes as the
// request to drop the custom name. Otherwise the trimmed text must be valid UTF-8, free of control
// characters and at most kRenameLimit code points long, so surrounding spaces do not count towards
// the limit.
Result<std::string, link::LinkServiceError> rename_value(const std::optional<std::string>& name) {
    if (!name) return std::string();
    std::string trimmed(text::trim_white_space(*name));
    if (trimmed.empty()) return trimmed;
    if (!text::is_valid_utf8(trimmed) || code_points(trimmed) > kRenameLimit || text::contains_control(trimmed)) {
        return Err(link::LinkServiceError::invalid_argument("name"));
    }
    return trimmed;
}

// The client-facing shape of the reply. ttlMs is the full lifetime of a new code, not the time
// left, so this fits a reply that has just been created.
json::value pairing_code_json(const PairingCodeReply& reply) {
    json::array addresses;
    for (const auto& address : reply.addresses) addresses.emplace_back(address);
    json::object out;
    out.emplace("code", reply.code);
    out.emplace("expiresAtUnixMs", reply.expires_at_unix_ms);
    out.emplace("ttlMs", kPairingCodeTtlMs);
    out.emplace("addresses", std::move(addresses));
    out.emplace("fingerprint", reply.fingerprint);
    out.emplace("deviceName", reply.device_name);
    return out;
}

// The port must not be null: the service state and the executor are taken from it here and kept as
// members, so they can be used even when port() later returns null. It is copied rather than moved
// because the later initialisers still read it.
LinkOps::LinkOps(std::shared_ptr<StartLinkPort> port, event_hub::EventHub hub, const Environment& env, async::Clock& clock)
    : port_(port), state_(port->service()), executor_(port->service()->executor()), hub_(std::move(hub)), env_(env), clock_(clock) {}

// Null when either the port or its engine is absent, so callers need one check. Callers hold the
// returned pointer in a local, which keeps the engine alive while they are suspended.
std::shared_ptr<link::LinkManager> LinkOps::engine() const {
    auto running = port();
    return running ? running->engine() : nullptr;
}

// Built anew for each exchange, so a changed save directory goes out with the next one.
link::LinkHello LinkOps::local_device_meta() const {
    link::LinkHello meta;
    meta.default_save_dir = local_default_save_dir(hub_, env_);
    meta.path_style = std::string("posix");
    return meta;
}

// ---- the user's operations ----

net::awaitable<LinkResult<PairingCodeReply>> LinkOps::create_pairing_code() {
    auto port = this->port();
    auto manager = port ? port->manager() : nullptr;
    auto running = port ? port->engine() : nullptr;
    // Both are required: the manager to register the code, the engine for the fingerprint and name
    // shown with it. Checking first means that no code is created that could not be reported in
    // full.
    if (!manager || !running) co_return Err(unavailable());
    std::weak_ptr<StartLinkPort> weak = port;
    PairingCodeReply reply;
    // The callback looks the manager up when it is called and holds the port weakly, so it does
    // not keep the port alive and answers null once that is gone.
    reply.code = service::create_pairing_code(*state_, *manager, [weak]() -> std::shared_ptr<LinkManagerHandle> {
        auto port = weak.lock();
        return port ? port->manager() : nullptr;
    });
    // Taken from the system clock because clients receive it as a Unix time; the probe and
    // exchange intervals use clock_.now() instead.
    reply.expires_at_unix_ms = pairing_code_expiry(clock_.system_now());
    std::vector<std::string> entries;
    if (auto advertise = port->advertise_override()) entries = advertise->addresses;
    listener::SocketAddress endpoint;
    // The address is copied out inside the callback, so the reference is not used after the call
    // returns.
    port->with_listener_address([&endpoint](const listener::SocketAddress& address) { endpoint = address; });
    reply.addresses = service::pairing_addresses(entries, endpoint);
    reply.fingerprint = running->identity().fingerprint();
    reply.device_name = running->local_profile().name;
    co_return reply;
}

// Works without a running port too: the state is a member, and the missing manager is passed on as
// null instead of ending in an unavailable error.
LinkResult<void> LinkOps::stop_pairing(const std::optional<std::string>& code) {
    auto port = this->port();
    return service::clear_pairing_code(*state_, port ? port->manager() : nullptr, code);
}

LinkResult<void> LinkOps::set_discovery(bool on) {
    auto port = this->port();
    if (!port) return Err(unavailable());
    auto switched = port->set_discovery(on);
    if (!switched.ok()) return Err(link::LinkServiceError(std::move(switched).error()));
    return {};
}

// Only the manager is consulted here, so peers already found can be listed without asking for the
// engine.
LinkResult<std::vector<protocol::LinkDiscoveredPeer>> LinkOps::discovered() {
    auto port = this->port();
    auto manager = port ? port->manager() : nullptr;
    if (!manager) return Err(unavailable());
    return manager->discovered_peers();
}

net::awaitable<LinkResult<protocol::LinkDiscoveredPeer>> LinkOps::probe(link::transport::PeerAddress address) {
    auto running = engine();
    if (!running) co_return Err(unavailable());
    auto found = co_await running->probe_address(std::move(address));
    if (!found.ok()) co_return Err(link::LinkServiceError(std::move(found).error()));
    co_return protocol::LinkDiscoveredPeer::from_candidate(found.value());
}

// The strings are taken by value, as in the other coroutines here: they then live in the
// coroutine's frame and stay valid across suspension, whatever the caller does with its own.
net::awaitable<LinkResult<link::PairBeginResult>> LinkOps::pair_begin(std::string address, std::string code,
                                                                        bool request_control) {
    auto running = engine();
    if (!running) co_return Err(unavailable());
    co_return co_await running->pair_begin(std::move(address), std::move(code), request_control);
}

net::awaitable<LinkResult<link::PairFinishResult>> LinkOps::pair_finish(std::string token, bool accept) {
    auto running = engine();
    if (!running) co_return Err(unavailable());
    co_return co_await running->pair_finish(std::move(token), accept);
}

LinkResult<void> LinkOps::approve(const std::string& session_id, bool accept) {
    auto running = engine();
    if (!running) return Err(unavailable());
    auto decided = running->decide_pairing(session_id, accept);
    if (!decided.ok()) return Err(link::LinkServiceError(std::move(decided).error()));
    // The engine takes the request off the list at the decision (its hook), as at every other end.
    return {};
}

net::awaitable<LinkResult<void>> LinkOps::remove(std::string fingerprint) {
    auto running = engine();
    if (!running) co_return Err(unavailable());
    // The fingerprint is passed without a move because it is needed again below. A failed
    // unpairing returns before the exchange time is touched.
    auto removed = co_await running->unpair(fingerprint);
    if (!removed.ok()) co_return Err(link::LinkServiceError(std::move(removed).error()));
    // Paired again, the device exchanges its information afresh.
    {
        std::lock_guard lock(exchange_mutex_);
        last_info_exchange_.erase(fingerprint);
    }
    co_return LinkResult<void>{};
}

// Validates the name, stores it, rereads the peer and answers with the device as clients see it.
// The name is checked before the engine is looked up, so a bad name is reported even when the link
// is down.
net::awaitable<LinkResult<protocol::LinkDeviceInfo>> LinkOps::rename(std::string fingerprint, std::optional<std::string> name) {
    auto value = rename_value(name);
    if (!value.ok()) co_return Err(std::move(value).error());
    auto running = engine();
    if (!running) co_return Err(unavailable());
    // No value, rather than an empty string, stands for "no custom name"; the comparison in the
    // update below relies on that one form.
    std::optional<std::string> custom;
    if (!value.value().empty()) custom = value.value();
    auto port = this->port();
    if (!port) co_return Err(unavailable());
    auto store = port->link_store();
    // The callback tells the store whether it changed the peer, so setting the same name again
    // reports no change. It captures custom by reference, which holds because this coroutine's
    // frame outlives the awaited update.
    auto updated = co_await store->update_peer(fingerprint, [&custom](link::LinkedPeer& peer) {
        if (peer.custom_name == custom) return false;
        peer.custom_name = custom;
        return true;
    });
    if (!updated.ok()) co_return Err(link::LinkServiceError(std::move(updated).error()));
    if (updated.value() == link::PeerUpdate::not_found) co_return Err(link::link_error(link::LinkErrc::not_paired));
    // The update reports only an outcome, so the stored peer is read again for the answer. It may
    // have been removed between the two steps, and that too ends as not paired.
    auto reread = co_await store->get_peer(fingerprint);
    if (!reread.ok()) co_return Err(link::LinkServiceError(std::move(reread).error()));
    if (!reread.value()) co_return Err(link::link_error(link::LinkErrc::not_paired));
    const auto presence = state_->presence();
    const auto found = presence.find(fingerprint);
    // A device with no presence entry counts as offline.
    const bool online = found != presence.end() && found->second;
    const bool unknown = state_->unknown_to_peer().contains(fingerprint);
    co_await state_->publish_linked_devices();
    co_return service::shown_device(*reread.value(), online, unknown);
}

net::awaitable<LinkResult<std::string>> LinkOps::control_credential(std::string fingerprint) {
    auto running = engine();
    if (!running) co_return Err(unavailable());
    auto token = co_await running->control_credential(std::move(fingerprint));
    if (!token.ok()) co_return Err(link::LinkServiceError(std::move(token).error()));
    co_return std::move(token).value();
}

net::awaitable<LinkResult<std::string>> LinkOps::dispatch(std::string fingerprint, std::string url,
                                                          std::optional<std::string> save_dir,
                                                          std::optional<std::string> file_name) {
    // A bad argument is named whether or not the link runs.
    auto checked = link::check_dispatch_arguments(url, save_dir, file_name);
    if (!checked.ok()) co_return Err(std::move(checked).error());
    auto running = engine();
    if (!running) co_return Err(unavailable());
    auto task = std::move(checked).value();
    // The fingerprint is not moved, since the failure branch still needs it to mark the device.
    auto sent = co_await running->dispatch_task(fingerprint, std::move(task.url), std::move(task.save_dir),
                                                std::move(task.file_name));
    // Not every failure carries a link error, hence the test before the dereference. When the
    // device answered that it is not paired, clients get the new list first; the caller still
    // receives the original error.
    if (!sent.ok() && sent.error().link() && note_unknown_to_peer(fingerprint, *sent.error().link())) {
        co_await state_->publish_linked_devices();
    }
    co_return sent;
}

// ---- linked devices ----

bool LinkOps::note_unknown_to_peer(const std::string& fingerprint, const link::LinkError& error) {
    // Returns true only for the peer's own "not paired" answer; any other failure leaves the state
    // alone. It does not publish, so a caller that wants clients to see the change at once must do
    // so, as dispatch does.
    if (!link::wire::answered_not_paired(error)) return false;
    service::kLog.warn("the linked device answered that it does not know this device; pair with it again",
                       {{"fingerprint", fingerprint}});
    state_->set_unknown_to_peer(fingerprint, true);
    state_->set_online(fingerprint, false);
    return true;
}

// Tells whether one device counts as online. A single limit covers both the route probe and the
// information exchange that may follow; running out of time gives the same answer as finding no
// route.
net::awaitable<bool> LinkOps::probe_device(std::shared_ptr<link::LinkManager> manager, std::string fingerprint, bool force,
                                           bool was_online) {
    auto self = shared_from_this();
    // The lambda captures nothing and takes what it needs as parameters. A coroutine keeps its
    // parameters in its frame, while captures would belong to the lambda object and could be gone
    // when it resumes.
    auto attempt = [](std::shared_ptr<LinkOps> self, std::shared_ptr<link::LinkManager> manager, std::string fingerprint,
                      bool force, bool was_online) -> net::awaitable<bool> {
        auto route = co_await manager->probe_route(fingerprint);
        if (!route) co_return false;
        std::optional<TimePoint> last;
        {
            // Only the time is copied under the mutex; the lock is released before the next
            // suspension.
            std::lock_guard lock(self->exchange_mutex_);
            if (auto found = self->last_info_exchange_.find(fingerprint); found != self->last_info_exchange_.end()) {
                last = found->second;
            }
        }
        // The exchange result is dropped because the route already proved the device reachable: a
        // failed exchange leaves it online unless it answered "not paired". That flag keeps the
        // device offline, so was_online is false next time and each later round that reaches it
        // tries the exchange again until one succeeds and clears the flag.
        if (info_exchange_due(force, was_online, last, self->clock_.now())) {
            // The route that just answered carries the exchange: no second probe of the candidates.
            (void)co_await self->exchange_peer_info(fingerprint, std::move(route));
        }
        // A device that answers it does not know this one is no linked device online.
        const auto unknown = self->state_->unknown_to_peer();
        co_return !unknown.contains(fingerprint);
    };
    auto bounded = co_await async::with_timeout(clock_, kDeviceProbeLimit,
                                                attempt(self, std::move(manager), std::move(fingerprint), force, was_online));
    co_return bounded.value_or(false);
}

// Probes the linked devices that are not revoked, records who is online, publishes the list if it
// changed or force is set, and may start a self-heal in the background.
net::awaitable<LinkResult<std::vector<protocol::LinkDeviceInfo>>> LinkOps::refresh_devices(bool force) {
    auto running = engine();
    if (!running) co_return Err(unavailable());
    auto state = state_;
    auto port = this->port();
    if (!port) co_return Err(unavailable());
    auto peers = co_await port->link_store()->list_peers();
    if (!peers.ok()) co_return Err(link::LinkServiceError(std::move(peers).error()));
    // Both snapshots must precede the probes, which can themselves change presence and stored
    // device information. One serves the comparison at the end, the other tells each probe whether
    // its device was online.
    const auto previous = co_await state->list_linked_devices();
    const auto before = state->presence();

    // Every device at once, so one silent device costs no more time than eight of them: each on a
    // task of its own but the last, which this task probes meanwhile. The one device most refreshes
    // ask then costs no hand-over to another task and back.
    std::vector<std::string> probed;
    std::vector<bool> was_online;
    for (const auto& peer : peers.value()) {
        if (peer.revoked) continue;
        const auto found = before.find(peer.fingerprint);
        probed.push_back(peer.fingerprint);
        was_online.push_back(found != before.end() && found->second);
    }
    std::vector<async::JoinHandle<bool>> probes;
    // Written as i + 1 < size so that an empty list does not wrap around. With three devices, 0
    // and 1 are spawned and 2 is left for this task.
    for (std::size_t i = 0; i + 1 < probed.size(); ++i) {
        probes.push_back(async::spawn(executor_, probe_device(running, probed[i], force, was_online[i])));
    }
    bool last_online = false;
    if (!probed.empty()) {
        auto probing = probe_device(running, probed.back(), force, was_online.back());
        last_online = co_await std::move(probing);
    }
    std::vector<bool> online;
    // Joined in the order they were spawned, with this task's own result appended last, so
    // online[i] belongs to probed[i]. A probe whose task failed counts as offline.
    for (auto& probe : probes) {
        auto joined = co_await probe.join();
        online.push_back(joined.ok() && joined.value());
    }
    if (!probed.empty()) online.push_back(last_online);
    for (std::size_t i = 0; i < probed.size(); ++i) state->set_online(probed[i], online[i]);
    for (const auto& peer : peers.value()) {
        // Revoked devices are not probed but are still marked offline. They are not in the online
        // list, so they cannot trigger a self-heal.
        if (peer.revoked) state->set_online(peer.fingerprint, false);
    }
    // Read only after presence has been set, so the comparison and the returned list reflect this
    // round.
    auto current = co_await state->list_linked_devices();
    if (force || previous.size() != current.size() || comparable_device_texts(previous) != comparable_device_texts(current)) {
        co_await state->publish_linked_devices();
    }
    const bool someone_offline = std::find(online.begin(), online.end(), false) != online.end();
    if (someone_offline && mdns_enabled(env_)) {
        bool start = false;
        {
            // Test and update happen under one lock, so of two refreshes at the same moment only
            // one starts a heal. The time is set before the heal is spawned, so the refresh that
            // self_heal itself ends with is measured against it.
            std::lock_guard lock(self_heal_mutex_);
            const TimePoint now = clock_.now();
            if (self_heal_due(last_self_heal_, now)) {
                last_self_heal_ = now;
                start = true;
            }
        }
        if (start) {
            auto heal = [](std::shared_ptr<LinkOps> self) -> net::awaitable<void> { co_await self->self_heal(); };
            // Detached, so the caller gets its list without waiting for the browse. The shared
            // pointer keeps this object alive until the heal ends.
            async::spawn_detached(executor_, heal(shared_from_this()));
        }
    }
    co_return current;
}

// Nullopt means that no exchange took place or that it failed; otherwise the value is the
// engine's, and callers publish the device list when it is true. Without a proven route the engine
// is left to find one.
net::awaitable<std::optional<bool>> LinkOps::exchange_peer_info(std::string fingerprint,
                                                                std::optional<link::transport::PeerRoute> proven) {
    auto running = engine();
    if (!running) co_return std::nullopt;
    auto exchanged = co_await running->exchange_peer_info(fingerprint, local_device_meta(), std::move(proven));
    if (!exchanged.ok()) {
        service::kLog.debug("peer info exchange failed", {{"fingerprint", fingerprint}, {"error", exchanged.error().display()}});
        note_unknown_to_peer(fingerprint, exchanged.error());
        co_return std::nullopt;
    }
    // An authenticated answer: the device knows this one.
    state_->set_unknown_to_peer(fingerprint, false);
    {
        std::lock_guard lock(exchange_mutex_);
        // Recorded only on success, so a device whose first exchange failed has no time yet and
        // stays due in the next round.
        last_info_exchange_.insert_or_assign(fingerprint, clock_.now());
    }
    co_return exchanged.value();
}

// Exchanges with the peers that are not revoked at the same time, waits for the last of them and
// then publishes at most once, however many changed.
net::awaitable<void> LinkOps::info_exchange_all() {
    auto running = engine();
    if (!running) co_return;
    auto port = this->port();
    if (!port) co_return;
    auto peers = co_await port->link_store()->list_peers();
    if (!peers.ok()) {
        service::kLog.debug("cannot list linked devices for an info exchange", {{"error", peers.error().display()}});
        co_return;
    }
    auto bounded = [](std::shared_ptr<LinkOps> self, std::string fingerprint) -> net::awaitable<bool> {
        auto outcome = co_await async::with_timeout(self->clock_, kDeviceProbeLimit, self->exchange_peer_info(fingerprint));
        // Three layers are unwrapped: finished within the limit, exchange succeeded, and something
        // changed. Only the three together count as a change.
        co_return outcome && *outcome && **outcome;
    };
    std::vector<async::JoinHandle<bool>> exchanges;
    for (const auto& peer : peers.value()) {
        if (peer.revoked) continue;
        exchanges.push_back(async::spawn(executor_, bounded(shared_from_this(), peer.fingerprint)));
    }
    bool changed = false;
    for (auto& exchange : exchanges) {
        auto joined = co_await exchange.join();
        changed |= joined.ok() && joined.value();
    }
    if (changed) co_await state_->publish_linked_devices();
}

// The task holds a weak pointer until it starts, so a queued exchange does not keep this object
// alive; once running, it holds a strong one to the end.
void LinkOps::spawn_info_exchange() {
    std::weak_ptr<LinkOps> weak = weak_from_this();
    auto task = [](std::weak_ptr<LinkOps> weak) -> net::awaitable<void> {
        if (auto self = weak.lock()) co_await self->info_exchange_all();
    };
    async::spawn_detached(executor_, task(std::move(weak)));
}

// The single-device form of the above, publishing only when the exchange reports a change.
void LinkOps::spawn_exchange_with(std::string fingerprint) {
    std::weak_ptr<LinkOps> weak = weak_from_this();
    auto task = [](std::weak_ptr<LinkOps> weak, std::string fingerprint) -> net::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        auto changed = co_await self->exchange_peer_info(std::move(fingerprint));
        if (changed && *changed) co_await self->state_->publish_linked_devices();
    };
    async::spawn_detached(executor_, task(std::move(weak), std::move(fingerprint)));
}

// The candidate starts as a copy of the current profile, so members other than name and cloud id
// carry over. Linked devices are contacted only when replace_profile returns true, which makes
// repeated triggers cheap.
net::awaitable<void> LinkOps::refresh_identity() {
    auto running = engine();
    if (!running) co_return;
    auto port = this->port();
    if (!port) co_return;
    const DeviceProfile stored = co_await port->read_device_profile();
    link::LinkProfile candidate = running->local_profile();
    candidate.name = port->device_name_override(stored.device_name);
    candidate.cloud_device_id = stored.cloud_device_id;
    if (running->replace_profile(std::move(candidate))) spawn_info_exchange();
}

// Browses mDNS for a while to pick up devices again, then probes once more. If discovery is
// already wanted, the browse is skipped and the probe follows directly; if browsing cannot start,
// no probe round is run.
net::awaitable<void> LinkOps::self_heal() {
    auto running = engine();
    if (!running) co_return;
    if (mdns_enabled(env_) && !running->discovery_wanted()) {
        auto browsing = running->start_browsing();
        if (!browsing.ok()) {
            service::kLog.debug("self-heal mDNS browse failed", {{"error", browsing.error().display()}});
            co_return;
        }
        co_await clock_.sleep_for(kSelfHealBrowse);
        // A browse the user switched on meanwhile keeps running.
        if (!running->discovery_wanted()) running->stop_browsing();
    }
    auto round = co_await refresh_devices(false);
    if (!round.ok()) service::kLog.debug("post-browse probe round failed", {{"error", round.error().display()}});
}

// Runs until shutdown or until the hub closes. It takes a shared pointer by value, so the object
// lives as long as the task does.
net::awaitable<void> LinkOps::probe_task(std::shared_ptr<LinkOps> self, async::ShutdownToken shutdown) {
    {
        // The port is held only in this block, so waiting for the manager does not turn into
        // ownership for the whole life of the loop. Index 0 below is the shutdown source.
        auto port = self->port();
        if (!port) co_return;
        const std::size_t woken = co_await async::wait_any(shutdown.cancelled_source(), port->manager_ready_source());
        if (woken == 0 || shutdown.is_cancelled()) co_return;
    }
    // Subscribed before the first identity refresh, so a change that arrives while the profile is
    // being read waits in the channel and is handled by the loop.
    auto events = self->hub_.subscribe();
    co_await self->refresh_identity();
    async::Clock& clock = self->clock_;
    // The first tick is due at once, so the first probe round does not wait an interval.
    TimePoint tick = clock.now();
    for (;;) {
        if (shutdown.is_cancelled()) co_return;
        // Checked in the order: token, tick, hub.
        constexpr std::size_t kTokenCancelled = 0;
        // The two sources have the indices 0 and 1; 2, one past them, stands for the deadline. It
        // is also the starting value below, so an overdue tick runs its round without waiting.
        constexpr std::size_t kTickDue = 2;
        std::size_t woken = kTickDue;
        if (clock.now() < tick) {
            woken = co_await async::wait_any_until(clock, tick, shutdown.cancelled_source(), events.readable_source());
        }
        if (woken == kTokenCancelled || shutdown.is_cancelled()) co_return;
        if (woken == kTickDue) {
            // A tick that fires late moves the following ones: no burst of missed rounds.
            tick = next_probe_tick(tick, clock.now());
            auto round = co_await self->refresh_devices(false);
            if (!round.ok()) service::kLog.debug("linked device probe round failed", {{"error", round.error().display()}});
            continue;
        }
        auto received = events.try_recv();
        if (!received.ok()) {
            if (received.error().kind == async::ChannelErrc::closed) co_return;
            // A lagged receiver has lost events, and one of them may have been an identity
            // trigger, so the profile is reread to be sure. Other kinds, apart from closed, just
            // lead back to waiting.
            if (received.error().kind == async::ChannelErrc::lagged) co_await self->refresh_identity();
        } else if (is_identity_trigger(received.value())) {
            co_await self->refresh_identity();
        }
    }
}

}  // namespace quorvale::agent::device_link
