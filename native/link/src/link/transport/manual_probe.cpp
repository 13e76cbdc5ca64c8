// manual_probe.cpp: asking an address the user typed who answers there, and remembering the
// answer for a pairing with the same address.
#include <boost/json.hpp>

#include "link/manager/manager.hpp"

namespace quorvale::link {

namespace {

namespace json = boost::json;

// A member that is missing, not a string or empty after cleaning gives nullopt, so the caller can
// tell "nothing usable" from a value and choose its own fallback.
std::optional<std::string> probe_cleaned_member(const json::object& object, std::string_view name, std::size_t limit) {
    const json::value* member = object.if_contains(name);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    std::string text = clean_text(std::string_view(member->as_string()), limit);
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

// The address is taken by value, so it lives in the coroutine frame and can still be read after
// the wait for the ping.
net::awaitable<Result<protocol::DiscoveryCandidate, LinkError>> LinkManager::probe_address(transport::PeerAddress address) {
    auto ping = co_await fetch_ping(address);
    if (!ping.ok()) co_return Err(std::move(ping).error());
    const json::object& object = ping.value();
    protocol::DiscoveryCandidate found;
    // Without a non-empty string here the candidate is still returned, but with no fingerprint,
    // and nothing is remembered for a later pairing.
    if (const json::value* fingerprint = object.if_contains("linkFingerprint");
        fingerprint != nullptr && fingerprint->is_string() && !fingerprint->as_string().empty()) {
        found.fingerprint = std::string(fingerprint->as_string());
    }
    found.name = probe_cleaned_member(object, "linkName", 64).value_or(address.host);
    found.platform = probe_cleaned_member(object, "linkPlatform", 32);
    found.app_version = probe_cleaned_member(object, "version", 64);
    found.host = address.host;
    found.port = address.port;
    found.manual = true;
    // The key is the base URL, so a lookup through probed_fingerprint has to pass the text
    // base_url gives for the same address.
    if (found.fingerprint) remember_probed_address(transport::base_url(address), *found.fingerprint);
    co_return found;
}

// The lock is held until the result has been built as a copy, so the caller keeps no reference
// into the shared map.
std::optional<std::string> LinkManager::probed_fingerprint(const std::string& base_url) {
    std::lock_guard lock(probed_mutex_);
    const auto found = probed_addresses_.find(base_url);
    // An entry whose age equals the lifetime already counts as expired. It is ignored here, not
    // erased.
    if (found == probed_addresses_.end() ||
        age_seconds(env_.clock->now(), found->second.at) >= kProbedAddressLifetimeSeconds) {
        return std::nullopt;
    }
    return found->second.fingerprint;
}

}  // namespace quorvale::link
