// registration_check.cpp: the start-up registration check.
#include "nmh/registration_check.hpp"

#include <array>

#include "async/blocking.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "nmh/registration_state.hpp"
#include "nmh/probes.hpp"

namespace quorvale::agent::nmh {

namespace {

namespace fs = std::filesystem;

// Decides whether the browsers' registration may stay and writes it again when it may not.
// check_registration inspects what is registered, runs the registered relay if needs_relay_probe
// asks for it, gives both findings to decide_registration and registers the chosen relay unless
// all is in order. The decision functions write nothing themselves. Inspection and registration
// run through async::run_blocking, and an exception from either becomes an error outcome.
constexpr log::Logger kCheckLog("quorvale_agent::nmh::registry");

// Matched against lower-case text with forward slashes, so entries must be written that way. The
// closing slash keeps "/target/debugger/" out; "/.mount_" has none and so matches any folder name
// that begins with it.
constexpr std::array<std::string_view, 7> kTransientMarkers = {
    "/target/debug/", "/target/release/", "/build/macos/build/products/", "/build/linux/",
    "/build/windows/", "/.mount_",        "/apptranslocation/"};

}  // namespace

bool is_dev_or_transient_path(const fs::path& path) {
    std::string text = text::to_valid_utf8(path.native());
    for (char& c : text) {
        if (c == '\\') c = '/';
        c = text::ascii_lower(c);
    }
    for (auto marker : kTransientMarkers) {
        if (text.find(marker) != std::string::npos) return true;
    }
    return false;
}

bool needs_relay_probe(const NmhInspection& inspection, bool socket_ready) {
    // Without a ready socket the probe would fail however good the relay is, and
    // decide_registration would take that as a verdict against it.
    return socket_ready && inspection.launcher_state == LauncherState::OtherInstall;
}

RegistrationDecision decide_registration(const NmhInspection& inspection, std::optional<bool> probe_reached) {
    const fs::path own_relay = inspection.relay;
    const fs::path target = inspection.launcher_target;
    const bool other_install = inspection.launcher_state == LauncherState::OtherInstall;
    RegistrationDecision decision;
    // An empty `probe_reached` means that no probe ran and does not count against the target.
    if (probe_reached && !*probe_reached) {
        decision.target_unreachable = true;
        decision.relay = own_relay;
    } else {
        // A copy in a build folder or a temporary place gives way to a regular one, never the reverse.
        const bool keep_other = other_install && !(is_dev_or_transient_path(target) && !is_dev_or_transient_path(own_relay));
        // With target /src/target/debug/relay and own relay /opt/app/relay, the own relay wins.
        // With the two swapped, or both in build folders, the target stays.
        decision.relay = keep_other ? target : own_relay;
    }
    bool browsers_in_order = true;
    for (const auto& browser : inspection.browsers) browsers_in_order = browsers_in_order && (browser.ok || !browser.installed);
    const bool usable = inspection.launcher_state == LauncherState::Current || other_install;
    // When another install's relay is kept the paths match, so only a faulty entry of an installed
    // browser causes a new registration, and that one names the other relay again.
    decision.up_to_date = usable && same_path(decision.relay, target) && browsers_in_order;
    return decision;
}

boost::asio::awaitable<ports::RegistrationOutcome> check_registration(RegistryPlace place, bool socket_ready) {
    auto inspect = [place] { return inspect_registrations(place); };
    std::optional<NmhInspection> inspected;
    try {
        inspected = co_await async::run_blocking(std::move(inspect));
    } catch (const std::exception& error) {
        co_return ports::RegistrationOutcome(Error::message(error.what()));
    }
    const NmhInspection& inspection = *inspected;
    if (inspection.relay.empty()) co_return ports::RegistrationOutcome(Error::message(inspection.relay_error));
    std::optional<bool> probe_reached;
    if (needs_relay_probe(inspection, socket_ready)) {
        std::vector<std::string> args{std::string(kPrimaryOrigin)};
        std::filesystem::path program = inspection.launcher_target;
        const auto probe = co_await probe_relay_stdio(std::move(program), std::move(args));
        probe_reached = probe.ok();
    }
    const RegistrationDecision decision = decide_registration(inspection, probe_reached);
    if (decision.target_unreachable) {
        kCheckLog.info("registered NMH relay cannot reach this agent; registering this installation's relay",
                       {{"relay", inspection.launcher_target}});
    }
    if (decision.up_to_date) co_return ports::RegistrationUpToDate{};

    auto write = [place, relay = decision.relay] { return register_relay(place, relay); };
    Result<std::vector<fs::path>, Error> registered = Err(Error::message("registration did not run"));
    try {
        registered = co_await async::run_blocking(std::move(write));
    } catch (const std::exception& error) {
        co_return ports::RegistrationOutcome(Error::message(error.what()));
    }
    if (!registered.ok()) co_return ports::RegistrationOutcome(std::move(registered).error());
    // The list names the paths that could not be written for lack of permission; an empty one
    // means the registration is complete.
    if (registered.value().empty()) co_return ports::RegistrationRepaired{decision.relay};
    std::string denied;
    for (const auto& path : registered.value()) {
        if (!denied.empty()) denied += ", ";
        denied += text::to_valid_utf8(path.native());
    }
    co_return ports::RegistrationOutcome(Error::message("NMH registration blocked by permissions: " + denied));
}

}  // namespace quorvale::agent::nmh
