// settings.cpp: what the stand-in engine daemon takes from its environment.
// The paths follow the agent's rules exactly, so both sides look at the same files.
#include "vezazazoz/settings.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "base/places.hpp"

namespace quorvale::vezazazoz {

namespace {

// Five digits at most reach 99999, which cannot overflow the integer, so the range test decides:
// "65536" fails. Comparing end with the end of the text rejects trailing characters as in "80a",
// and from_chars takes no sign for an unsigned value. Port 0 passes.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

// The brackets keep an IPv6 address's own colons apart from the one before the port.
std::string BindAddress::text() const {
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Takes the port as an argument because the port member may be 0, which is no port a client could
// connect to.
std::string BindAddress::rpc_url(std::uint16_t bound_port) const {
    return "ws://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(bound_port) + "/rpc";
}

Result<BindAddress, SettingsError> parse_bind_address(std::string_view text) {
    const auto bad = [&] { return Err(SettingsError(SettingsErrc::bad_bind, {std::string(text)})); };
    BindAddress address;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // In "[::1]:17801" the bracket closes at index 4, a colon must follow at 5, and the port
        // starts at 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
        address.host = std::string(text.substr(1, close - 1));
        address.ipv6 = true;
        port_text = text.substr(close + 2);
    } else {
        // An IPv6 address without brackets, such as "::1:17801", splits at its last colon into
        // host "::1", which the IPv4 parse below then rejects.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return bad();
        address.host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
    }
    const auto port = parse_port(port_text);
    if (!port) return bad();
    address.port = *port;

    if (address.ipv6) {
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, address.host.c_str(), &parsed) != 1) return bad();
        if (!IN6_IS_ADDR_LOOPBACK(&parsed)) {
            return Err(SettingsError(SettingsErrc::non_loopback_bind, {std::string(text)}));
        }
        // Other spellings, such as "0:0:0:0:0:0:0:1", are reduced to one, so that equal addresses
        // compare equal and print alike.
        address.host = "::1";
    } else {
        in_addr parsed{};
        if (::inet_pton(AF_INET, address.host.c_str(), &parsed) != 1) return bad();
        if ((ntohl(parsed.s_addr) >> 24) != 127) {
            return Err(SettingsError(SettingsErrc::non_loopback_bind, {std::string(text)}));
        }
    }
    return address;
}

Result<DaemonSettings, SettingsError> DaemonSettings::from_environment(const Environment& env) {
    DaemonSettings settings;
    // Settled first, since the lock file and the defaults for the token and endpoint files build
    // on it.
    if (auto dir = env.get(kDataDirVar)) {
        settings.data_dir = *dir;
    } else {
        const auto home = env.get("HOME");
        settings.data_dir = places::application_folder(home ? *home : std::string("."), env, "quorvale");
    }
    settings.lock_file = settings.data_dir / kLockFileName;
    if (auto token = env.get(kTokenFileVar)) {
        settings.token_file = *token;
    } else {
        settings.token_file = settings.data_dir / kTokenFileName;
    }
    // A bare file name has an empty parent path, and the endpoint file then goes to the data
    // directory. A token file "/run/q/t" puts it at "/run/q/daemon-endpoint.json".
    const auto token_dir = settings.token_file.parent_path();
    settings.endpoint_file = (token_dir.empty() ? settings.data_dir : token_dir) / kEndpointFileName;

    // Unset keeps kDefaultBind; a value that does not parse fails the whole load instead of
    // falling back to it.
    if (auto bind = env.get(kBindVar)) {
        auto parsed = parse_bind_address(*bind);
        if (!parsed) return Err(std::move(parsed).error());
        settings.bind = std::move(parsed).value();
    }
    // An empty value counts as unset.
    if (auto scenario = env.get(kScenarioVar); scenario && !scenario->empty()) {
        settings.scenario_file = std::filesystem::path(*scenario);
    }
    settings.demo_url = env.get(kDemoUrlVar).value_or("");
    return settings;
}

}  // namespace quorvale::vezazazoz
