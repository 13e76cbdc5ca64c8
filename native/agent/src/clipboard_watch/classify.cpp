// classify.cpp: what a copied link is to the watch.
// An own-scheme link is judged by the address it carries. A web link is a download when some name
// in it carries a download extension; without one it is probed only when the address says
// "download" somewhere and does not look like a sign-in or a one-time secret, since copying such
// a link must never send it anywhere.
#include "clipboard_watch/classify.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "clipboard_watch/web_url.hpp"
#include "platform/deep_link.hpp"
#include "protocol/download_request.hpp"

namespace quorvale::agent::clipboard_watch::classify {

namespace {

// Decides whether a copied link is a download, needs a probe or is ignored. classify_link chooses
// by scheme, unwraps an own-scheme link and judges its target, and leaves web links to
// classify_web. There the names in the address are tried first, then the download hints, and last
// the signs of a sign-in or a secret, which turn a probe into ignore. The user's extensions, read
// by parse_extension_set, only add to the built-in ones.
constexpr std::string_view kPageExtensions[] = {"js",  "htm",  "php", "asp",  "jsp",  "css",
                                                "xml", "html", "aspx", "json", "shtml"};
// Compared with a whole lower-cased path segment: /Download/ matches, /downloader/ does not.
constexpr std::string_view kDownloadWords[] = {"dl",      "get",      "file",     "files",      "fetch",      "mirror",
                                               "release", "releases", "download", "downloads", "attachment",
                                               "attachments"};
// The key's presence is enough for a hint; its value is not looked at.
constexpr std::string_view kDownloadKeys[] = {"dl",       "fid",        "file",       "fileid",
                                              "file_id",  "download",   "filename",   "attachment",
                                              "response-content-disposition"};
constexpr std::string_view kNameKeys[] = {"fn", "file", "name", "filename"};
// Searched for inside a segment, unlike the download words: "authors" contains "auth" and so rules
// out a probe.
constexpr std::string_view kSignInWords[] = {"login",  "signin", "signup",   "logout",      "verify", "verification",
                                             "confirm", "reset", "password", "auth",        "oauth",  "callback",
                                             "unsubscribe", "invite", "activate", "magic"};
constexpr std::string_view kSecretKeys[] = {"key", "otp", "sig", "code", "token", "ticket", "signature"};
constexpr std::size_t kSecretValueBytes = 16;
constexpr std::size_t kMaxExtensionBytes = 10;

// Compares exactly, case included, so callers pass text that is already lower-cased.
template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}


// Loopback addresses and names that only ever reach this machine or the local network's own
// name space: a copied link to them is never a download from the web.
bool is_local_host(std::string_view host) {
    if (host.starts_with('[')) {
        while (host.starts_with('[')) host.remove_prefix(1);
        while (host.ends_with(']')) host.remove_suffix(1);
        return host == "::1" || host == "0:0:0:0:0:0:0:1";
    }
    // The URL reader has turned every numeric host form into a dotted IPv4 address.
    const bool dotted_quad = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
    }) && std::count(host.begin(), host.end(), '.') == 3;
    // Of the IPv4 addresses, only those that begin with 127. count as local.
    if (dotted_quad) return host.starts_with("127.");
    while (host.ends_with('.')) host.remove_suffix(1);
    // Trailing dots are gone by now, so "localhost." equals "localhost". A name without a dot,
    // such as "nas", is local too, and so is a host made only of dots, which is empty here.
    const std::string name = text::to_ascii_lower(host);
    return name.empty() || name == "localhost" || name.ends_with(".localhost") ||
           name.find('.') == std::string::npos;
}

bool contains_sign_in_word(std::string_view lowered_segment) {
    return std::any_of(std::begin(kSignInWords), std::end(kSignInWords),
                       [&](std::string_view word) { return lowered_segment.find(word) != std::string_view::npos; });
}

LinkClass classify_web(std::string_view link, const ExtensionSet& user) {
    const auto url = web_url::parse(link);
    if (!url || !url->host || url->host->empty()) return LinkClass::ignore;
    if (is_local_host(*url->host)) return LinkClass::ignore;

    const auto segments = url->path_segments();
    auto pairs = url->query_pairs();
    // Only the keys are lowered, for the list lookups below. The values keep their case, and
    // file_extension lowers what it returns.
    for (auto& pair : pairs) pair.first = text::to_ascii_lower(pair.first);

    // Every path segment is a candidate, not just the last: if zip is a download extension,
    // /files/setup.zip/download is a download.
    std::vector<std::string> candidates = segments;
    for (const auto& [key, value] : pairs) {
        if (listed(kNameKeys, key)) candidates.push_back(value);
        // This value is a whole header text rather than a name, so the file name has to be taken
        // out of it first.
        if (key == "response-content-disposition") {
            if (auto name = disposition_file_name(value)) candidates.push_back(std::move(*name));
        }
    }
    // Runs before the sign-in and secret checks, so a signed address of a known file type is still
    // a download however long its signature is.
    for (const auto& candidate : candidates) {
        const auto extension = file_extension(candidate);
        if (extension && is_download_extension(user, *extension)) return LinkClass::download;
    }

    if (!segments.empty()) {
        const auto extension = file_extension(segments.back());
        // A last segment with some other extension has named its type, and that type is not a
        // download: /download/notes.abc is ignored if abc is in neither list. A page such as
        // /download/get.php goes on, since a script may serve a file.
        if (extension && !listed(kPageExtensions, *extension)) return LinkClass::ignore;
    }

    std::vector<std::string> lowered_segments;
    lowered_segments.reserve(segments.size());
    for (const auto& segment : segments) lowered_segments.push_back(text::to_ascii_lower(segment));
    const bool path_hint = std::any_of(lowered_segments.begin(), lowered_segments.end(),
                                       [](const std::string& segment) { return listed(kDownloadWords, segment); });
    const bool query_hint =
        std::any_of(pairs.begin(), pairs.end(), [](const auto& pair) { return listed(kDownloadKeys, pair.first); });
    if (!path_hint && !query_hint) return LinkClass::ignore;

    // These refusals outrank the hints: /download/verify has a download word and is still ignored.
    if (std::any_of(lowered_segments.begin(), lowered_segments.end(),
                    [](const std::string& segment) { return contains_sign_in_word(segment); })) {
        return LinkClass::ignore;
    }
    const bool carries_secret = std::any_of(pairs.begin(), pairs.end(), [](const auto& pair) {
        // The length separates secrets from short values: a token of 16 bytes stops the probe, one
        // of 15 does not. Both the key and the length must match.
        return listed(kSecretKeys, pair.first) && pair.second.size() >= kSecretValueBytes;
    });
    if (carries_secret) return LinkClass::ignore;
    return LinkClass::probe;
}

// The separators of the extension setting besides white space: ',' ';' and the full-width comma
// and semicolon and the ideographic comma that East Asian keyboards type.
std::size_t extension_separator_at(std::string_view text, std::size_t pos) {
    // The result is the separator's length in bytes, so the caller can step over it; 0 means that
    // no separator starts here.
    if (text[pos] == ',' || text[pos] == ';') return 1;
    const std::string_view rest = text.substr(pos);
    for (const std::string_view wide : {std::string_view("\xEF\xBC\x8C"), std::string_view("\xEF\xBC\x9B"),
                                        std::string_view("\xE3\x80\x81")}) {
        if (rest.starts_with(wide)) return wide.size();
    }
    return text::white_space_at(text, pos);
}

void add_extension_token(std::string_view token, ExtensionSet& set) {
    token = text::trim_white_space(token);
    while (token.starts_with('.')) token.remove_prefix(1);
    // ".ZIP" is stored as "zip", while "tar.gz" is dropped whole because of its inner dot. Empty
    // tokens, as between a comma and the space after it, end here too.
    if (token.empty() || !std::all_of(token.begin(), token.end(), text::is_ascii_alnum)) return;
    set.insert(text::to_ascii_lower(token));
}

}  // namespace

// "a.tar.GZ" gives "gz". A name without a dot, with its only dot in front, or with nothing after
// the last dot gives none.
std::optional<std::string> file_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > kMaxExtensionBytes) return std::nullopt;
    if (!std::all_of(extension.begin(), extension.end(), text::is_ascii_alnum)) return std::nullopt;
    // Digits alone are taken for a version or a number, not a type: "app-1.2" has no extension,
    // while "7z" is one.
    if (std::all_of(extension.begin(), extension.end(), text::is_ascii_digit)) {
        return std::nullopt;
    }
    return text::to_ascii_lower(extension);
}

// Expects the extension in lower case, the form in which file_extension returns it and the user's
// set stores it.
bool is_download_extension(const ExtensionSet& user, std::string_view extension) {
    if (std::find(kDownloadExtensions.begin(), kDownloadExtensions.end(), extension) != kDownloadExtensions.end()) {
        return true;
    }
    return !user.empty() && user.contains(std::string(extension));
}

// Both attachment; filename="a b.zip" and filename*=UTF-8''a%20b.zip give "a b.zip".
std::optional<std::string> disposition_file_name(std::string_view value) {
    const std::string lowered = text::to_ascii_lower(value);
    const std::size_t found = lowered.find("filename");
    if (found == std::string::npos) return std::nullopt;
    // The position was found in the lowered copy but is used on the original; this works because
    // ASCII lowering keeps every byte in place.
    std::string_view rest = value.substr(found + std::string_view("filename").size());
    while (rest.starts_with('*')) rest.remove_prefix(1);
    rest = text::trim_white_space(rest);
    if (!rest.starts_with('=')) return std::nullopt;
    rest = text::trim_white_space(rest.substr(1));
    if (rest.starts_with("UTF-8''") || rest.starts_with("utf-8''")) rest.remove_prefix(7);
    while (rest.starts_with('"')) rest.remove_prefix(1);
    // Cut before decoding, so an escaped %3B or %22 stays part of the name. Without either
    // character the whole rest is kept.
    rest = rest.substr(0, rest.find_first_of(";\""));
    const std::string decoded = platform::deep_link::percent_decode(rest);
    const std::string_view name = text::trim_white_space(decoded);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

// A link without the own scheme comes back unchanged, so the function can be given a link of
// either kind.
std::string unwrap_link(std::string_view link) {
    if (!platform::deep_link::strip_scheme(link)) return std::string(link);
    return std::string(text::trim_white_space(platform::deep_link::resolve(link)));
}

LinkClass classify_link(std::string_view link, const ExtensionSet& user) {
    if (!protocol::is_capturable_url(link)) return LinkClass::ignore;
    if (platform::deep_link::strip_scheme(link)) {
        // An own-scheme link stands for the address it carries, which must pass as a copied link
        // would; one that wraps nothing, or wraps another own-scheme link, is nothing to capture.
        const std::string target = unwrap_link(link);
        // Refusing a second own-scheme link also limits the recursion to one level: the target
        // passed on cannot enter this block again.
        if (target.empty() || platform::deep_link::strip_scheme(target)) return LinkClass::ignore;
        return classify_link(target, user);
    }
    const std::string lowered = text::to_ascii_lower(link);
    if (lowered.starts_with("magnet:")) {
        // A magnet link needs a BitTorrent topic, found anywhere in its text; without one it is
        // ignored.
        const bool has_topic = lowered.find("xt=urn:btih:") != std::string::npos ||
                               lowered.find("xt=urn:btmh:") != std::string::npos;
        return has_topic ? LinkClass::download : LinkClass::ignore;
    }
    if (lowered.starts_with("ed2k://")) {
        // Only file links count; other ed2k links are ignored.
        return lowered.starts_with("ed2k://|file|") ? LinkClass::download : LinkClass::ignore;
    }
    if (lowered.starts_with("thunder://")) return LinkClass::download;
    if (lowered.starts_with("http://") || lowered.starts_with("https://") || lowered.starts_with("ftp://") ||
        lowered.starts_with("ftps://")) {
        return classify_web(link, user);
    }
    return LinkClass::ignore;
}

// Gives spellings of the same address one text: paths ending in /a/ and /a come out alike. Text
// that does not parse is only trimmed.
std::string normalize_link(std::string_view link) {
    const std::string_view trimmed = text::trim_white_space(link);
    const auto url = web_url::parse(trimmed);
    if (!url) return std::string(trimmed);
    std::string serialized = url->serialize();
    while (serialized.ends_with('/')) serialized.pop_back();
    return serialized;
}

// "zip, .RAR;7z" gives zip, rar and 7z.
ExtensionSet parse_extension_set(std::string_view text) {
    ExtensionSet set;
    std::size_t token_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t separator = extension_separator_at(text, pos);
        if (separator == 0) {
            ++pos;
            continue;
        }
        add_extension_token(text.substr(token_start, pos - token_start), set);
        pos += separator;
        token_start = pos;
    }
    // The last token has no separator after it and is added here; for an empty text it is empty
    // and gets dropped.
    add_extension_token(text.substr(token_start), set);
    return set;
}

}  // namespace quorvale::agent::clipboard_watch::classify
