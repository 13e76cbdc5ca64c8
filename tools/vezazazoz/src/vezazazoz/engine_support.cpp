// engine_support.cpp: the engine's shared helpers.
#include "vezazazoz/engine_support.hpp"

#include <charconv>

#include "base/ascii.hpp"
#include "protocol/task.hpp"
#include "vezazazoz/engine.hpp"

namespace quorvale::vezazazoz {

using protocol::RpcErrorCode;
namespace status = protocol::task_status;

// Stateless helpers that the engine's methods share: they build JSON answers, events and errors,
// take URLs and numbers apart, and sort task statuses into groups. The URL helpers work on plain
// text and signal a missing part with an empty string. fetch_refusal builds on host_of and
// is_unresolvable to decide whether a URL can be fetched at all.
json::value empty_object() { return json::object(); }

// The host of a URL in lower case, without user information, port or brackets; empty when none.
std::string host_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto rest = url.substr(scheme_end + 3);
    // The path is cut off before the search for '@', since an '@' in a path or query would
    // otherwise be taken for the end of the user information.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    // A bracketed IPv6 address contains colons, so it must be handled before the port is cut:
    // "[::1]:80" gives "::1". Without a closing bracket, everything after the opening one is kept.
    if (!rest.empty() && rest.front() == '[') {
        rest = rest.substr(1, rest.find(']') == std::string_view::npos ? rest.size() - 1 : rest.find(']') - 1);
    } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        rest = rest.substr(0, colon);
    }
    return text::to_ascii_lower(rest);
}

// Hosts under the reserved top-level name "invalid" never resolve: the simulated transfer fails.
bool is_unresolvable(std::string_view host) {
    // The suffix with its dot is 8 characters, so "a.invalid" matches and "notinvalid" does not.
    return host == "invalid" || (host.size() > 8 && host.substr(host.size() - 8) == ".invalid");
}

// Returns the reason a URL cannot be fetched, or nothing when the transfer may go ahead.
std::optional<std::string> fetch_refusal(std::string_view url) {
    // A torrent given as a file or a blob has no address of its own to fetch.
    if (url.empty()) return std::nullopt;
    const auto colon = url.find(':');
    // Without a colon the scheme becomes empty and fails the syntax check, so colon is a valid
    // position from there on.
    const std::string scheme = text::to_ascii_lower(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    const bool scheme_syntax = !scheme.empty() && (scheme.front() >= 'a' && scheme.front() <= 'z') &&
                               scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos;
    if (!scheme_syntax) return "invalid URL: " + std::string(url);
    // Peer-to-peer links name their content, not a host.
    if (scheme == "magnet" || scheme == "ed2k" || scheme == "torrent-file") return std::nullopt;
    if (scheme != "http" && scheme != "https" && scheme != "ftp") return "unsupported protocol: " + scheme;
    const std::string host = host_of(url);
    if (url.substr(colon, 3) != "://" || host.empty()) return "invalid URL: " + std::string(url);
    if (is_unresolvable(host)) return "could not resolve host " + host;
    return std::nullopt;
}

// The last path segment of a URL, or empty.
std::string name_from_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    auto rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto slash = rest.find('/');
    // A URL with no path gives an empty name rather than its host. One that ends in a slash also
    // gives an empty name.
    if (slash == std::string_view::npos) return {};
    rest = rest.substr(slash);
    return std::string(rest.substr(rest.rfind('/') + 1));
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "12x" stops early, and " 12", "+12", "-1" and values beyond
    // 64 bits are refused too.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Follows the same rules as parse_u64, except that a leading minus sign is accepted.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

json::object engine_message(std::string_view type) {
    json::object message;
    message.emplace("type", type);
    return message;
}

// Wraps the payload as an object with "type" and "data"; the payload is moved in, so a caller that
// still needs it passes a copy.
json::value daemon_event(std::string_view type, json::value data) {
    json::object event;
    event.emplace("type", type);
    event.emplace("data", std::move(data));
    return event;
}

protocol::RpcErrorObject task_not_found(std::string_view task_id) {
    return domain_error(RpcErrorCode::not_found, "no task " + std::string(task_id), "taskId");
}

protocol::RpcErrorObject group_not_found(std::string_view group_id) {
    return domain_error(RpcErrorCode::not_found, "no group " + std::string(group_id), "groupId");
}

// Pending does not count as active, so rename_task and change_task_url still accept a task that is
// waiting.
bool is_active(std::int32_t task_status) {
    return task_status == status::kDownloading || task_status == status::kPreparing;
}

// Adds the pending tasks to the active ones.
bool is_moving(std::int32_t task_status) { return task_status == status::kPending || is_active(task_status); }

}  // namespace quorvale::vezazazoz
