// registration_check.hpp: at every start, make sure the browsers reach this agent: keep a
// registration that works (another copy's included, when its relay reaches us), else register
// this installation's relay again.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "nmh/registration_state.hpp"
#include "nmh/registry.hpp"
#include "ports/nmh_bridge.hpp"

namespace quorvale::agent::nmh {

// Whether `path` lies in a build-output folder, a temporary mount or a relocated copy.
bool is_dev_or_transient_path(const std::filesystem::path& path);

// Whether the relay the launcher script execs must prove it reaches this agent first.
bool needs_relay_probe(const NmhInspection& inspection, bool socket_ready);

struct RegistrationDecision {
    bool up_to_date = false;
    std::filesystem::path relay;    // the relay to keep or to register
    bool target_unreachable = false;  // the probe failed: this installation's relay takes over
    bool operator==(const RegistrationDecision&) const = default;
};

// The choice over an inspection with a found relay; `probe_reached` is the probe's verdict when
// one ran.
RegistrationDecision decide_registration(const NmhInspection& inspection, std::optional<bool> probe_reached);

// Inspects, probes another copy's relay when the socket is ready, and registers when needed.
boost::asio::awaitable<ports::RegistrationOutcome> check_registration(RegistryPlace place, bool socket_ready);

}  // namespace quorvale::agent::nmh
