// link_port.cpp: the pure rules of the device link's start: its display name, the addresses it
// advertises and whether the LAN can reach it. Nothing here touches the network or the state.
#include "device_link/link_port.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include "base/text.hpp"

namespace quorvale::agent::device_link {

LinkIdentity::~LinkIdentity() { OPENSSL_cleanse(seed.data(), seed.size()); }

namespace {

// An entry that already names a port (or a whole URL) is used as it is.
bool has_port(std::string_view entry) {
    if (entry.find("://") != std::string_view::npos) return true;
    if (entry.starts_with('[')) {
        const auto close = entry.find(']');
        return close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':';
    }
    return std::count(entry.begin(), entry.end(), ':') == 1;
}

}  // namespace

std::string device_name_override(const Environment& env, bool server_mode, const std::string& device_name) {
    if (auto configured = env.get(kLinkNameVariable); configured && text::is_valid_utf8(*configured)) {
        const auto trimmed = text::trim_white_space(*configured);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    if (server_mode) return std::string(kServerLinkName);
    if (!text::is_blank(device_name)) return device_name;
    return std::string(kDefaultLinkName);
}

std::vector<std::string> advertised_addresses(const std::vector<std::string>& entries,
                                              const listener::SocketAddress& listener) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    const std::string port = std::to_string(listener.port);
    for (const auto& entry : entries) {
        if (has_port(entry)) {
            out.push_back(entry);
        } else if (entry.find(':') != std::string::npos && !entry.starts_with('[')) {
            // A bare IPv6 address needs its brackets before a port can follow.
            out.push_back("[" + entry + "]:" + port);
        } else {
            out.push_back(entry + ":" + port);
        }
    }
    return out;
}

bool lan_reachable(const listener::SocketAddress& listener, const std::optional<AdvertiseOverride>& advertise) {
    static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const auto& ip = listener.ip;
    const bool loopback = ip.is_v4() ? ip.bytes[0] == 127 : ip.bytes == kV6Loopback;
    if (!loopback) return true;
    return advertise && !advertise->addresses.empty();
}

}  // namespace quorvale::agent::device_link
