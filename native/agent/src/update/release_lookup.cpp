// release_lookup.cpp: the release race over the site bases, the asset choice, the notes, the
// checksum lists and the in-app eligibility.
#include "update/release_lookup.hpp"

#include <exception>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/blocking.hpp"
#include "async/channel.hpp"
#include "async/task.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "update/log_target.hpp"
#include "base/text.hpp"
#include "platform/executable.hpp"
#include "update/install/detect.hpp"
#include "update/install/macos.hpp"
#include "update/install/app_folder.hpp"
#include "update/update_records.hpp"
#include "update/version.hpp"

namespace quorvale::agent::update {

namespace net = boost::asio;

namespace {

// Finds out whether a newer release exists and whether this installation can install it by itself.
// check_release races the configured sites for a release reply, makes the winner the preferred
// site, and then reads the notes and checksum lists from that site. It fills a CheckOutcome step
// by step and returns early with what is known so far; a candidate is added only after the names,
// the digest and the install folder have all passed. The other functions supply the address
// checks, address building and text decoding those steps rely on. The preferred site is shared
// state in the service, so it must be set before any step that reads preferred_base().
constexpr log::Logger kInstallLog("quorvale_agent::update::install");
constexpr log::Logger kMacosLog("quorvale_agent::update::install::macos");

// Release replies, changelogs and checksum lists are small documents.
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;


// The scheme before ':' of an absolute address, in lower case; none when the text has none.
std::optional<std::string> scheme_of(std::string_view url) {
    // A scheme starts with a letter, so "/path" and an empty text have none. "localhost:80" does
    // yield "localhost" as its scheme; callers reject it later because no "//" follows.
    if (url.empty() || !text::is_ascii_letter(url.front())) return std::nullopt;
    std::string scheme;
    for (char c : url) {
        if (c == ':') return scheme;
        if (!text::is_ascii_letter(c) && !text::is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme += text::ascii_lower(c);
    }
    return std::nullopt;
}

struct Authority {
    std::string userinfo;
    std::string host;  // lower case; IPv6 without brackets
};

// The authority of "scheme://authority/...", none when there is no "//".
std::optional<Authority> authority_of(std::string_view url, std::size_t scheme_length) {
    // scheme_length counts the scheme without its colon, so the caller must pass the size of what
    // scheme_of returned for the same text.
    std::string_view rest = url.substr(scheme_length + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    Authority parsed;
    std::string_view host_port = authority;
    // The last '@' divides the two parts, so in "a@b@c" the host is "c" and not "b".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        parsed.userinfo = std::string(authority.substr(0, at));
        host_port = authority.substr(at + 1);
    }
    std::string_view host = host_port;
    // An IPv6 address contains colons itself, so it is cut at its brackets before any search for a
    // port: "[::1]:80" gives "::1", the form loopback_host compares with.
    if (host.starts_with("[")) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = host.substr(1, close - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        // The port is only checked for being digits and then dropped; an empty one, as in "host:",
        // passes.
        for (char c : port) {
            if (!text::is_ascii_digit(c)) return std::nullopt;
        }
        host = host.substr(0, colon);
    }
    for (char c : host) parsed.host += text::ascii_lower(c);
    return parsed;
}

// Compares exact text, so the host must already be in lower case and without brackets, as
// authority_of returns it.
bool loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

// Encodes byte by byte, either as a path segment or, with `form`, as a form value. The tag "v1
// b+2" becomes "v1+b%2B2" as a form value and "v1%20b+2" as a segment.
std::string percent_encode(std::string_view text, bool form) {
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = text::is_ascii_letter(static_cast<char>(c)) || text::is_ascii_digit(static_cast<char>(c)) || c == '-' ||
                                c == '.' || c == '_' || (form ? c == '*' : c == '~');
        // These characters may stand unescaped in a path segment. In a query value '&' would end
        // the value and '+' would read as a space, so the form variant escapes them.
        const bool segment_safe = !form && std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
        if (unreserved || segment_safe) {
            out += static_cast<char>(c);
        } else if (form && c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

UpdateError request_error(const Error& error) { return UpdateError::request(error.display()); }

// One GET with the check's client.
net::awaitable<Result<http_client::Response, UpdateError>> get(const http_client::HttpClient& client, std::string url) {
    // The limit is passed to the fetch, and an over-long body comes back as a flag on the
    // response. It is turned into an error below so that no caller parses a cut-off document.
    auto fetching = client.fetch(http_client::Request{.url = std::move(url)}, kBodyLimit);
    auto response = co_await std::move(fetching);
    if (!response) co_return Err(request_error(response.error()));
    if (response->body_too_large) co_return Err(UpdateError::request("response body too large"));
    co_return std::move(response).value();
}

bool success(long status) { return status >= 200 && status <= 299; }

struct ReleaseReply {
    std::size_t site = 0;
    Result<protocol::RawRelease, UpdateError> release;
};

// Takes the client and address by value because it runs inside a spawned task that may outlast the
// race that started it. Transport errors, statuses outside 200 to 299 and unreadable JSON each
// become their own kind of UpdateError.
net::awaitable<Result<protocol::RawRelease, UpdateError>> release_assets(http_client::HttpClient client, std::string url) {
    auto response = co_await get(client, std::move(url));
    if (!response) co_return Err(std::move(response).error());
    if (!success(response->status())) co_return Err(UpdateError::http_status(static_cast<std::uint16_t>(response->status())));
    auto release = protocol::RawRelease::from_json(response->body);
    if (!release) co_return Err(UpdateError::invalid_response(release.error().display()));
    co_return std::move(release).value();
}

// One release request as a task of the check: whatever happens ends in one reply.
net::awaitable<void> release_request_task(http_client::HttpClient client, std::string url, std::size_t site,
                                          async::Sender<ReleaseReply> replies) {
    // Result needs a value before the attempt; this one is replaced by the reply or by the error
    // made from an exception.
    Result<protocol::RawRelease, UpdateError> release = Err(UpdateError::invalid_response("no reply"));
    try {
        release = co_await release_assets(std::move(client), std::move(url));
    } catch (const std::exception& failure) {
        // A cancelled request sends no reply. The race cancels requests only as it ends, when
        // nobody waits for their replies any more.
        if (async::is_cancellation(std::current_exception())) throw;
        release = Err(UpdateError::invalid_response(fmt::format("release request task failed: {}", failure.what())));
    }
    (void)replies.try_send(ReleaseReply{site, std::move(release)});
}

// The race: the preferred site first, the next one after the stagger or at once after a failure.
net::awaitable<Result<std::pair<std::size_t, protocol::RawRelease>, UpdateError>> race_release(
    UpdateService& service, const http_client::HttpClient& client, const std::string& channel) {
    using namespace net::experimental::awaitable_operators;
    const auto& sites = service.update_sites();
    const auto order = site_order(service.preferred_index(), sites.size());
    auto executor = co_await net::this_coro::executor;
    // Each started request sends at most one reply, so a channel with room for one per site cannot
    // fill up and try_send does not lose a reply for lack of space.
    auto [sender, receiver] = async::channel<ReleaseReply>(order.size() + 1);
    std::vector<async::JoinHandle<void>> requests;
    // Stops the requests still running on every way out of the race: a winner, an error, or
    // cancellation of the check itself. It refers to `requests` and is declared after it, so it is
    // destroyed first.
    struct StopRequests {
        std::vector<async::JoinHandle<void>>& handles;
        ~StopRequests() {
            for (auto& handle : handles) {
                if (!handle.is_finished()) handle.abort();
            }
        }
    } stop{requests};

    // `started` is also the index of the next site in `order`, while `running` counts the requests
    // whose reply has not been taken yet. Both are changed only in this coroutine, so they need no
    // lock.
    std::size_t started = 0;
    std::size_t running = 0;
    const auto start_next = [&, &sender = sender] {
        // Must be called only while `started` is below order.size(), since the index is not
        // checked here.
        const std::size_t site = order[started++];
        requests.push_back(async::spawn(
            executor, release_request_task(client, fmt::format("{}/api/release?channel={}", sites[site], channel), site, sender)));
        ++running;
    };
    std::optional<UpdateError> first_error;
    if (!order.empty()) start_next();
    for (;;) {
        std::optional<ReleaseReply> reply;
        if (running == 0) {
            // Only when no base is configured: every other way here has a request running.
            if (!first_error) first_error = UpdateError::invalid_response("no update site configured");
            co_return Err(std::move(*first_error));
        }
        if (started < order.size()) {
            // Waits for a reply or for the stagger time, whichever comes first, and cancels the
            // other wait. With sites A, B and C, a failed A starts B at once; if B then stays
            // silent for lookup_timeout, C starts while B keeps running, and either may win.
            auto racing = receiver.recv() || service.clock().sleep_for(service.config().lookup_timeout);
            auto raced = co_await std::move(racing);
            // Index 1 is the sleep. A slow request is not given up here; the next site simply
            // joins it.
            if (raced.index() == 1) {
                start_next();
                continue;
            }
            reply = std::move(std::get<0>(raced));
        } else {
            // With every site started there is nobody left to bring in, so only a reply matters.
            reply = co_await receiver.recv();
        }
        if (!reply) continue;
        --running;
        // The first usable release wins even when it comes from a later site. The site index goes
        // back with it so that the caller can make that site the preferred one.
        if (reply->release) co_return std::pair{reply->site, std::move(reply->release).value()};
        kLog.debug("update site request failed", {{"error", reply->release.error().display()}});
        // The earliest failure to arrive is kept and becomes the error of the whole race; later
        // ones appear only in the debug log.
        if (!first_error) first_error = reply->release.error();
        if (started < order.size()) {
            start_next();
        } else if (running == 0) {
            co_return Err(std::move(*first_error));
        }
    }
}

// Returns a pointer into `release`, valid only as long as that object lives, or null when the
// reply has no such component.
const protocol::RawComponent* component_of(const protocol::RawRelease& release, ReleaseComponent component) {
    switch (component) {
        case ReleaseComponent::app: return &release.app;
        case ReleaseComponent::server: return release.server ? &*release.server : nullptr;
        case ReleaseComponent::mobile: return release.mobile ? &*release.mobile : nullptr;
    }
    return nullptr;
}

std::string_view component_list(ReleaseComponent component) {
    switch (component) {
        case ReleaseComponent::app: return "SHA256SUMS-app.txt";
        case ReleaseComponent::server: return "SHA256SUMS-server.txt";
        case ReleaseComponent::mobile: return "SHA256SUMS-mobile.txt";
    }
    return "SHA256SUMS.txt";
}

// Notes are an extra: each failure is logged and gives an empty list, so an update is still
// offered when the changelog cannot be read.
net::awaitable<std::vector<protocol::ChangelogRelease>> fetch_notes(UpdateService& service,
                                                                    const http_client::HttpClient& client,
                                                                    const std::string& channel) {
    const std::string url = changelog_url(service.preferred_base(), service.running_version(), channel);
    auto response = co_await get(client, url);
    if (!response) {
        kLog.debug("changelog fetch failed", {{"error", response.error().display()}});
        co_return std::vector<protocol::ChangelogRelease>{};
    }
    if (!success(response->status())) {
        kLog.debug("changelog fetch failed",
                   {{"error", UpdateError::http_status(static_cast<std::uint16_t>(response->status())).display()}});
        co_return std::vector<protocol::ChangelogRelease>{};
    }
    auto changelog = protocol::ChangelogResponse::from_json(response->body);
    if (!changelog) {
        kLog.debug("changelog fetch failed", {{"error", UpdateError::invalid_response(changelog.error().display()).display()}});
        co_return std::vector<protocol::ChangelogRelease>{};
    }
    std::vector<protocol::ChangelogRelease> notes;
    for (auto& entry : changelog->releases) {
        // The reply may include the running version itself, whose changes the user already has, so
        // that entry is left out.
        if (entry.version != service.running_version()) notes.push_back(std::move(entry));
    }
    co_return notes;
}

// The digest of the asset from the component's list, then the general one; none when neither lists it.
net::awaitable<Result<std::optional<std::string>, UpdateError>> find_digest(UpdateService& service,
                                                                            const http_client::HttpClient& client,
                                                                            ReleaseComponent component,
                                                                            const std::string& tag,
                                                                            const std::string& asset_name) {
    for (const std::string_view list : {component_list(component), std::string_view("SHA256SUMS.txt")}) {
        auto url = download_endpoint_url(service.preferred_base(), list, tag);
        if (!url) co_return Err(std::move(url).error());
        auto response = co_await get(client, std::move(url).value());
        if (!response) co_return Err(std::move(response).error());
        // A 404 means this list does not exist for the release, so the general list is tried. Any
        // other bad status ends the search with an error, because the digest may exist and merely
        // be out of reach.
        if (response->status() == 404) continue;
        if (!success(response->status())) {
            co_return Err(UpdateError::http_status(static_cast<std::uint16_t>(response->status())));
        }
        const std::string* type = response->header("content-type");
        const std::string text = decode_body_text(response->body, type ? *type : std::string());
        // A list that was read but does not name the asset also falls through to the next one. The
        // component's own list is asked first and wins when both name the asset.
        if (auto digest = checksum::find_asset_digest(text, asset_name)) co_return std::optional(std::move(*digest));
    }
    co_return std::optional<std::string>();
}

// Whether the folder an install replaces takes new files, as the install would need.
net::awaitable<std::optional<protocol::ManualUpdateReason>> installable_here(UpdateService& service) {
    const auto kind = service.config().install_context.kind;
    // This kind has no folder of the agent's own to replace, so there is nothing to probe.
    if (kind == protocol::InstallKind::android_apk) co_return std::nullopt;
    const auto target = service.config().replace_target(kind);
    if (!target) co_return protocol::ManualUpdateReason::unsupported;
    bool writable = false;
    try {
        auto job = [dir = *target] { return install::probe_install_dir_task(dir); };
        auto probing = async::run_blocking(std::move(job));
        writable = co_await std::move(probing);
    } catch (const std::exception& failure) {
        if (async::is_cancellation(std::current_exception())) throw;
        kInstallLog.warn("install directory probe task failed", {{"error", failure.what()}});
        // When the probe itself breaks down the folder is treated as not writable, so the update
        // is left to the user instead of being started and failing.
        co_return protocol::ManualUpdateReason::not_writable;
    }
    if (!writable) co_return protocol::ManualUpdateReason::not_writable;
    if (kind != protocol::InstallKind::macos_app) co_return std::nullopt;
    // Only the presence of a signing team matters here; the install compares its value. Where the
    // platform has no signature reader (no codesign, as on this system without the test stand-ins),
    // reading fails and the app is not offered.
    auto executable = platform::current_executable();
    if (!executable.ok()) co_return protocol::ManualUpdateReason::unsupported;
    auto app = install::macos::locate_running_app(executable.value());
    if (!app) co_return protocol::ManualUpdateReason::unsupported;
    auto reading = install::macos::read_team_identifier(*app);
    auto team = co_await std::move(reading);
    if (!team) {
        kMacosLog.warn("could not read the app signature", {{"error", team.error().display()}});
        co_return protocol::ManualUpdateReason::unsupported;
    }
    // A readable bundle without a team is kept apart from one that could not be read. install_app
    // refuses such a bundle as well, so it is not offered here.
    if (!team.value()) co_return protocol::ManualUpdateReason::unofficial_build;
    co_return std::nullopt;
}

}  // namespace

bool host_allowed(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    // The dot before the suffix is required. For the domain "site", "dl.site" passes, while
    // "oldsite" fails because the character before the suffix is 'd'; ".site" fails on length.
    return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// Returns the address when it may be used and an empty string in every other case, so callers test
// for empty and not for an error.
std::string checked_download_url(std::string_view url, std::string_view base, const std::vector<std::string>& domains,
                                 bool loopback_http) {
    if (url.empty()) return {};
    // Anything that begins with a slash is appended to the base, even "//other/x", so such a text
    // cannot name a host of its own.
    std::string joined = url.starts_with("/") ? std::string(base) + std::string(url) : std::string(url);
    const auto scheme = scheme_of(joined);
    if (!scheme) return {};
    const auto authority = authority_of(joined, scheme->size());
    // User information is refused because it can make an address look as if it led to another
    // host.
    if (!authority || !authority->userinfo.empty() || authority->host.empty()) return {};
    const bool secure = *scheme == "https";
    // Plain http needs both the deployment's permission and a loopback host. Even then the host
    // must match one of the domains below, as must an address built from the base.
    const bool test_plain = loopback_http && *scheme == "http" && loopback_host(authority->host);
    if (!secure && !test_plain) return {};
    for (const auto& domain : domains) {
        if (host_allowed(authority->host, domain)) return joined;
    }
    return {};
}

Result<std::string, UpdateError> download_endpoint_url(std::string_view base, std::string_view segment,
                                                       std::string_view tag) {
    const auto scheme = scheme_of(base);
    if (!scheme) return Err(UpdateError::invalid_response("invalid API base: relative URL without a base"));
    if (!base.substr(scheme->size() + 1).starts_with("//")) {
        return Err(UpdateError::invalid_response("API base cannot be a base URL"));
    }
    // The 3 stands for "://", so the search for a query starts behind the scheme and slashes.
    const auto authority_start = scheme->size() + 3;
    const auto tail = base.find_first_of("?#", authority_start);
    std::string_view before = base.substr(0, tail);
    std::string_view query;
    std::string_view fragment;
    if (tail != std::string_view::npos) {
        std::string_view rest = base.substr(tail);
        const auto hash = rest.find('#');
        // The query is taken without its '?' and ends before the '#'. In "?a=1#f" the hash is at
        // 4, so three characters from position 1 give "a=1". The fragment keeps its '#'.
        if (rest.front() == '?') query = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
        if (hash != std::string_view::npos) fragment = rest.substr(hash);
    }
    // One trailing empty segment goes, so that "<base>/" and "<base>" give the same address.
    if (before.size() > authority_start && before.ends_with("/")) before.remove_suffix(1);
    std::string url = fmt::format("{}/api/download/{}", before, percent_encode(segment, false));
    url += '?';
    if (!query.empty()) {
        url += query;
        url += '&';
    }
    url += "tag=" + percent_encode(tag, true);
    url += fragment;
    return url;
}

// Accepts a name only if it stays a single path component: no separators, no drive or stream
// colon, no NUL, and not "." or "..". Longer names that merely contain dots, such as "1.2..3",
// pass.
bool plain_file_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    // The explicit length of 4 keeps the NUL in the searched set; without it the literal would end
    // before that character.
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Gives each site index once, the preferred one first and the rest in configured order: preferred
// 2 of 4 gives 2, 0, 1, 3.
std::vector<std::size_t> site_order(std::size_t preferred, std::size_t count) {
    std::vector<std::size_t> order;
    if (count == 0) return order;
    // A preferred index beyond the list is pulled back to the last site. The early return for zero
    // sites keeps count - 1 from wrapping around.
    const std::size_t first = std::min(preferred, count - 1);
    order.push_back(first);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != first) order.push_back(i);
    }
    return order;
}

namespace {

// Writes one code point in one to four bytes: 0x20AC becomes E2 82 AC. Surrogate values are not
// checked here, so the caller must have replaced them.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// UTF-16 of the given byte order as UTF-8; a lone surrogate or an odd last byte becomes U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
    constexpr std::uint32_t kReplacement = 0xFFFD;
    std::string out;
    out.reserve(bytes.size());
    // Reads two bytes, so `at + 1` must lie inside the input; both callers below check that first.
    const auto unit = [&](std::size_t at) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[at]);
        const auto b = static_cast<unsigned char>(bytes[at + 1]);
        return big_endian ? (static_cast<std::uint32_t>(a) << 8 | b) : (static_cast<std::uint32_t>(b) << 8 | a);
    };
    std::size_t at = 0;
    while (at + 1 < bytes.size()) {
        const std::uint32_t first = unit(at);
        at += 2;
        if (first >= 0xD800 && first <= 0xDBFF) {
            if (at + 1 < bytes.size()) {
                const std::uint32_t second = unit(at);
                if (second >= 0xDC00 && second <= 0xDFFF) {
                    at += 2;
                    // Each half carries ten bits above 0x10000. For D83D DE00 this is 0x10000 +
                    // (0x3D << 10) + 0x200 = 0x1F600.
                    append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
                    continue;
                }
            }
            // Only the high half has been consumed here, so a following unit that is not its
            // partner is read again on the next round and not lost.
            append_utf8(out, kReplacement);
        } else if (first >= 0xDC00 && first <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, first);
        }
    }
    if (at < bytes.size()) append_utf8(out, kReplacement);
    return out;
}

}  // namespace

// Brings a checksum list to UTF-8 so that the asset name can be searched for in it. The result is
// valid UTF-8 whatever the bytes were, since broken sequences are replaced.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
    // A byte-order mark decides over the charset parameter.
    if (body.starts_with("\xEF\xBB\xBF")) return text::to_valid_utf8(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return utf16_to_utf8(body.substr(2), false);
    if (body.starts_with("\xFE\xFF")) return utf16_to_utf8(body.substr(2), true);
    std::string charset;
    for (std::size_t at = 0; (at = content_type.find(';', at)) != std::string_view::npos;) {
        // The increment steps past the ';' just found; without it the next search would stop at
        // the same place forever. If charset is given more than once, the last one counts.
        std::string_view parameter = text::trim_white_space(content_type.substr(++at));
        parameter = parameter.substr(0, parameter.find(';'));
        std::string lowered;
        for (char c : parameter) lowered += text::ascii_lower(c);
        if (lowered.starts_with("charset=")) {
            charset = lowered.substr(8);
            // The value may be quoted: charset="UTF-16LE" has been lowered already and loses its
            // quotes here, leaving utf-16le. The size test keeps a single quote character from
            // counting as a pair.
            if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') charset = charset.substr(1, charset.size() - 2);
        }
    }
    // Without a byte-order mark, "utf-16" is big-endian.
    if (charset == "utf-16le") return utf16_to_utf8(body, false);
    if (charset == "utf-16be" || charset == "utf-16") return utf16_to_utf8(body, true);
    // Each byte is taken as the code point of the same number, so two output bytes are enough: E9
    // becomes C3 A9.
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252") {
        std::string out;
        for (unsigned char c : body) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }
    // An absent or unknown charset is read as UTF-8.
    return text::to_valid_utf8(body);
}

// The order of `keys` is the order of preference, and the first usable entry wins. An entry that
// is no object or has no non-empty name is skipped, so a malformed one does not hide a later
// match.
std::optional<ReleaseAsset> choose_asset(const protocol::RawComponent& component, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        const auto* entry = component.assets.if_contains(key);
        if (entry == nullptr || !entry->is_object()) continue;
        const auto& object = entry->as_object();
        const auto* name = object.if_contains("name");
        if (name == nullptr || !name->is_string() || name->as_string().empty()) continue;
        ReleaseAsset asset{.name = std::string(name->as_string())};
        // The parsed number may be held as signed or unsigned, so both forms are read. A negative
        // or non-integer size is ignored, and the asset is still used.
        if (const auto* size = object.if_contains("size")) {
            if (size->is_uint64()) asset.size = size->as_uint64();
            if (size->is_int64() && size->as_int64() >= 0) asset.size = static_cast<std::uint64_t>(size->as_int64());
        }
        if (const auto* url = object.if_contains("download_url"); url != nullptr && url->is_string()) {
            asset.download_url = std::string(url->as_string());
        }
        return asset;
    }
    return std::nullopt;
}

net::awaitable<Result<CheckOutcome, UpdateError>> check_release(std::shared_ptr<UpdateService> service,
                                                                std::string channel) {
    const auto& context = service->config().install_context;
    const auto& deployment = service->config().deployment;

    // The route is worked out once, for an address on the site preferred before the race, and the
    // resulting client serves every request of this check.
    auto planning = egress::resolve_plan(service->config().planner, service->preferred_base() + "/changelog", false);
    const egress::EgressPlan plan = co_await std::move(planning);
    auto choosing = egress::client_for_plan(service->check_cell(), plan.network);
    auto client = co_await std::move(choosing);
    if (!client) co_return Err(UpdateError::client_unavailable(client.error().display()));

    auto won = co_await race_release(*service, client.value(), channel);
    if (!won) co_return Err(std::move(won).error());
    auto [site, release] = std::move(won).value();
    // Notes, checksum lists and relative download addresses below are all built on
    // preferred_base(), so the winner must be recorded before them.
    service->set_preferred(site);

    CheckOutcome outcome;
    outcome.manual_reason = context.preset_reason;
    const protocol::RawComponent* component = component_of(release, context.component);
    // A reply without this component is not an error: the outcome simply reports no update.
    if (component == nullptr || component->version.empty()) co_return outcome;

    LatestRelease latest{.version = component->version, .tag = release_tag(*component)};
    latest.asset = choose_asset(*component, context.asset_keys);
    if (latest.asset) {
        // The address from the reply is replaced by its checked form. A refused one becomes empty
        // while the asset stays, because the later steps need only its name and size.
        latest.asset->download_url = checked_download_url(latest.asset->download_url, service->preferred_base(),
                                                          deployment.download_domains, deployment.loopback_http);
    }
    const auto newer = version::compare(latest.version, service->running_version());
    outcome.latest = latest;
    // A version that cannot be compared counts as not newer. `latest` has been set by then, so the
    // caller still learns what the site offers.
    if (!newer.ok() || !newer.value()) co_return outcome;

    outcome.has_update = true;
    outcome.notes = co_await fetch_notes(*service, client.value(), channel);
    outcome.download_url = latest.asset ? latest.asset->download_url : std::string();
    // A preset reason means this installation is updated by hand, so the notes and link are enough
    // and the digest and folder checks are skipped.
    if (context.preset_reason) co_return outcome;
    // Version and asset name become the package's folder and file under the updates folder:
    // a name that could reach outside it leaves the release without a usable asset.
    if (!latest.asset || !plain_file_name(latest.version) || !plain_file_name(latest.asset->name)) {
        outcome.manual_reason = protocol::ManualUpdateReason::no_asset;
        co_return outcome;
    }
    auto digest = co_await find_digest(*service, client.value(), context.component, latest.tag, latest.asset->name);
    // Failing to fetch a list fails the whole check, while lists that were read without naming the
    // asset only turn the update into a manual one.
    if (!digest) co_return Err(std::move(digest).error());
    if (!digest.value()) {
        outcome.manual_reason = protocol::ManualUpdateReason::no_asset;
        co_return outcome;
    }
    // This replaces the preset value, which is empty at this point. No reason back means the agent
    // can install the update itself.
    outcome.manual_reason = co_await installable_here(*service);
    if (outcome.manual_reason) co_return outcome;
    // A candidate therefore always comes with a digest and with names that passed plain_file_name;
    // install_staged tests the names once more before it builds paths from them.
    outcome.candidate = UpdateCandidate{.version = latest.version,
                                        .tag = latest.tag,
                                        .asset_name = latest.asset->name,
                                        .sha256 = std::move(*digest.value()),
                                        .size = latest.asset->size};
    co_return outcome;
}

}  // namespace quorvale::agent::update
