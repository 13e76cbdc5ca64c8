// link_storage.cpp: linked peers and the identity seed as members of the agent state.
// Base64 throughout is the standard padded alphabet; texts of keys and secrets are not trimmed.
#include "device_link/storage/link_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>

#include <boost/asio/defer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <openssl/crypto.h>

#include "base/base64.hpp"
#include "device_link/device_link.hpp"
#include "link/sealed/sealed.hpp"
#include "protocol/gateway_results.hpp"
#include "protocol/tape.hpp"
#include "platform/unique_fd.hpp"
#include "state/atomic_file.hpp"
#include "state/full_sync.hpp"
#include "async/blocking.hpp"
#include "async/task.hpp"
#include "device_link/service/log_target.hpp"

namespace quorvale::agent::device_link::storage {

namespace {

constexpr std::string_view kRouteNames[] = {"Direct", "Iroh", "Relay"};
constexpr protocol::LinkRouteKind kRouteKinds[] = {protocol::LinkRouteKind::direct, protocol::LinkRouteKind::overlay,
                                                   protocol::LinkRouteKind::relay};

std::string_view route_name(protocol::LinkRouteKind kind) {
    for (std::size_t i = 0; i < std::size(kRouteKinds); ++i) {
        if (kRouteKinds[i] == kind) return kRouteNames[i];
    }
    return kRouteNames[0];
}

std::optional<protocol::LinkRouteKind> route_kind(const protocol::Token& name) {
    if (name.kind != protocol::TokenKind::string) return std::nullopt;
    for (std::size_t i = 0; i < std::size(kRouteNames); ++i) {
        if (name.text() == kRouteNames[i]) return kRouteKinds[i];
    }
    return std::nullopt;
}

// One element of a stored list: {"kind": ..., "address": ...} with each member exactly once (a
// parsed value would keep only one of two repeats, so the tape with every pair is read), or
// [kind, address].
std::optional<protocol::PeerCandidate> candidate_at(const protocol::Tape& tape, std::uint32_t index) {
    const protocol::Token& element = tape.tokens[index];
    std::uint32_t kind = protocol::kNoToken;
    std::uint32_t address = protocol::kNoToken;
    if (element.kind == protocol::TokenKind::array_begin) {
        if (element.count != 2) return std::nullopt;
        kind = index + 1;
        address = tape.next(kind);
    } else if (element.kind == protocol::TokenKind::object_begin) {
        for (std::uint32_t key = index + 1; key < element.end; key = tape.next(key + 1)) {
            const std::string_view name = tape.tokens[key].text();
            std::uint32_t* slot = name == "kind" ? &kind : name == "address" ? &address : nullptr;
            if (slot == nullptr) continue;
            if (*slot != protocol::kNoToken) return std::nullopt;
            *slot = key + 1;
        }
        if (kind == protocol::kNoToken || address == protocol::kNoToken) return std::nullopt;
    } else {
        return std::nullopt;
    }
    auto parsed_kind = route_kind(tape.tokens[kind]);
    const protocol::Token& text = tape.tokens[address];
    if (!parsed_kind || text.kind != protocol::TokenKind::string) return std::nullopt;
    return protocol::PeerCandidate{.kind = *parsed_kind, .address = std::string(text.text())};
}

// The bytes of standard padded base64 text; none when it does not decode.
std::optional<std::string> decoded(const json::value* text) {
    if (text == nullptr || !text->is_string()) return std::nullopt;
    auto bytes = base64::decode_strict(std::string_view(text->as_string()));
    if (!bytes.ok()) return std::nullopt;
    return std::move(bytes).value();
}

// The engine keeps keys and secrets as 32 bytes: a stored value of another length fills from
// the start and leaves the rest zero.
void copy_into(const std::string& bytes, link::crypto::Bytes32& out) {
    out.fill(0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
}

std::optional<std::string> non_empty_text(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr || !value->is_string() || value->as_string().empty()) return std::nullopt;
    return std::string(value->as_string());
}

std::int64_t integer_of(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr) return 0;
    if (value->is_int64()) return value->as_int64();
    if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value->as_uint64());
    }
    return 0;
}

bool flag_of(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value != nullptr && value->is_bool() && value->as_bool();
}

// The first object whose string `fingerprint` equals `fingerprint` byte for byte.
std::vector<json::value>::iterator find_entry(std::vector<json::value>& stored, std::string_view fingerprint) {
    return std::find_if(stored.begin(), stored.end(), [fingerprint](const json::value& entry) {
        if (!entry.is_object()) return false;
        const json::value* stored_fingerprint = entry.as_object().if_contains("fingerprint");
        return stored_fingerprint != nullptr && stored_fingerprint->is_string() && stored_fingerprint->as_string() == fingerprint;
    });
}

link::LinkError store_error(std::string message) { return link::link_error(link::LinkErrc::store, std::move(message)); }

}  // namespace

std::string candidates_text(const std::vector<protocol::PeerCandidate>& candidates) {
    std::string out = "[";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0) out += ',';
        out += R"({"kind":")";
        out += route_name(candidates[i].kind);
        out += R"(","address":)";
        out += json::serialize(json::value(json::string(candidates[i].address)));
        out += '}';
    }
    out += ']';
    return out;
}

std::vector<protocol::PeerCandidate> candidates_of_text(std::string_view text) {
    auto content = protocol::Content::parse(text);
    if (!content.ok()) return {};
    const protocol::Tape& tape = content.value().tape();
    const std::uint32_t root = content.value().index();
    if (tape.syntax_error || tape.tokens[root].kind != protocol::TokenKind::array_begin) return {};
    std::vector<protocol::PeerCandidate> out;
    for (std::uint32_t element = root + 1; element < tape.tokens[root].end; element = tape.next(element)) {
        auto candidate = candidate_at(tape, element);
        if (!candidate) return {};
        out.push_back(std::move(*candidate));
    }
    return out;
}

json::object peer_to_value(const link::LinkedPeer& peer) {
    json::object out;
    out.reserve(16);
    out["fingerprint"] = peer.fingerprint;
    out["identityPubB64"] = base64::encode(peer.identity_pub);
    out["name"] = peer.name;
    out["platform"] = peer.platform.value_or("");
    std::string secret = base64::encode(peer.link_secret.bytes());
    out["linkSecretB64"] = secret;
    OPENSSL_cleanse(secret.data(), secret.size());
    out["candidatesJson"] = candidates_text(peer.candidates);
    out["pairedAt"] = peer.paired_at;
    out["lastSeenAt"] = peer.last_seen_at;
    if (peer.default_save_dir) out["defaultSaveDir"] = *peer.default_save_dir;
    if (peer.path_style) out["pathStyle"] = *peer.path_style;
    if (peer.app_version) out["appVersion"] = *peer.app_version;
    if (peer.cloud_device_id) out["cloudDeviceId"] = *peer.cloud_device_id;
    if (peer.custom_name) out["customName"] = *peer.custom_name;
    if (peer.revoked) out["revoked"] = true;
    if (peer.grants_control) out["grantsControl"] = true;
    if (peer.controllable) out["controllable"] = true;
    return out;
}

std::optional<link::LinkedPeer> peer_from_value(const json::value& value) {
    if (!value.is_object()) return std::nullopt;
    const json::object& object = value.as_object();
    const json::value* fingerprint = object.if_contains("fingerprint");
    if (fingerprint == nullptr || !fingerprint->is_string()) return std::nullopt;
    auto identity = decoded(object.if_contains("identityPubB64"));
    if (!identity) return std::nullopt;
    auto secret = decoded(object.if_contains("linkSecretB64"));
    if (!secret || secret->empty()) {
        if (secret) OPENSSL_cleanse(secret->data(), secret->size());
        return std::nullopt;
    }
    link::LinkedPeer peer;
    peer.fingerprint = std::string(fingerprint->as_string());
    copy_into(*identity, peer.identity_pub);
    copy_into(*secret, peer.link_secret.bytes());
    OPENSSL_cleanse(secret->data(), secret->size());
    if (const json::value* name = object.if_contains("name"); name != nullptr && name->is_string()) {
        peer.name = std::string(name->as_string());
    }
    peer.platform = non_empty_text(object, "platform");
    if (const json::value* text = object.if_contains("candidatesJson"); text != nullptr && text->is_string()) {
        peer.candidates = candidates_of_text(std::string_view(text->as_string()));
    }
    peer.paired_at = integer_of(object, "pairedAt");
    peer.last_seen_at = integer_of(object, "lastSeenAt");
    peer.default_save_dir = non_empty_text(object, "defaultSaveDir");
    if (const json::value* style = object.if_contains("pathStyle");
        style != nullptr && style->is_string() && (style->as_string() == "windows" || style->as_string() == "posix")) {
        peer.path_style = std::string(style->as_string());
    }
    peer.app_version = non_empty_text(object, "appVersion");
    peer.cloud_device_id = non_empty_text(object, "cloudDeviceId");
    peer.custom_name = non_empty_text(object, "customName");
    peer.revoked = flag_of(object, "revoked");
    peer.grants_control = flag_of(object, "grantsControl");
    peer.controllable = flag_of(object, "controllable");
    return peer;
}

std::vector<link::LinkedPeer> decode_peers(const std::vector<json::value>& stored) {
    std::vector<link::LinkedPeer> peers;
    peers.reserve(stored.size());
    for (const auto& entry : stored) {
        if (auto peer = peer_from_value(entry)) peers.push_back(std::move(*peer));
    }
    std::stable_sort(peers.begin(), peers.end(),
                     [](const link::LinkedPeer& a, const link::LinkedPeer& b) { return a.last_seen_at > b.last_seen_at; });
    return peers;
}

net::awaitable<Result<void, link::LinkError>> AgentLinkStore::persist(const state::AgentState& state) {
    // g++ 12 miscompiles co_await inside a conditional expression: one statement per branch.
    Result<void, state::AgentStateError> written = Result<void, state::AgentStateError>{};
    if (persist_) {
        written = co_await persist_(state);
    } else {
        written = co_await store_.persist_snapshot(state);
    }
    if (!written.ok()) co_return Err(store_error(Error(std::move(written).error()).display()));
    co_return Result<void, link::LinkError>{};
}

net::awaitable<Result<void, link::LinkError>> AgentLinkStore::persist_peers(state::AgentState& state,
                                                                              std::vector<json::value> before) {
    auto written = co_await persist(state);
    if (!written.ok()) state.linked_devices = std::move(before);
    co_return written;
}

net::awaitable<Result<std::optional<link::crypto::Secret32>, link::LinkError>> AgentLinkStore::load_identity_seed() {
    auto locked = co_await store_.lock();
    if (locked->link_identity) {
        // No peer can know a seed of the earlier form (those builds paired with none), but it is
        // kept rather than replaced by a new identity, rewritten in the form read here; kept in
        // memory when that write fails.
        if (auto earlier = seed_from_earlier_hex(*locked->link_identity)) {
            locked->link_identity = identity_value_of(*earlier);
            auto saved = co_await persist(*locked);
            if (!saved.ok()) service::kLog.warn("could not rewrite the link identity", {{"error", saved.error().display()}});
            std::optional<link::crypto::Secret32> out;
            out.emplace(*earlier);
            OPENSSL_cleanse(earlier->data(), earlier->size());
            co_return out;
        }
    }
    auto seed = identity_seed_of(locked->link_identity);
    if (!seed.ok()) co_return Err(store_error(seed.error().display()));
    std::optional<link::crypto::Secret32> out;
    if (seed.value()) {
        out.emplace(*seed.value());
        OPENSSL_cleanse(seed.value()->data(), seed.value()->size());
    }
    co_return out;
}

net::awaitable<Result<void, link::LinkError>> AgentLinkStore::save_identity_seed(link::crypto::Secret32 seed) {
    auto locked = co_await store_.lock();
    std::optional<json::value> kept = std::move(locked->link_identity);
    locked->link_identity = identity_value_of(seed.bytes());
    auto written = co_await persist(*locked);
    if (!written.ok()) locked->link_identity = std::move(kept);
    co_return written;
}

net::awaitable<Result<void, link::LinkError>> AgentLinkStore::save_peer(link::LinkedPeer peer) {
    auto locked = co_await store_.lock();
    auto& stored = locked->linked_devices;
    std::vector<json::value> before = stored;
    auto match = find_entry(stored, peer.fingerprint);
    if (match != stored.end()) {
        if (auto previous = peer_from_value(*match)) {
            // What the new record does not know, the stored one keeps.
            if (!peer.default_save_dir) peer.default_save_dir = previous->default_save_dir;
            if (!peer.path_style) peer.path_style = previous->path_style;
            if (!peer.app_version) peer.app_version = previous->app_version;
            if (!peer.cloud_device_id) peer.cloud_device_id = previous->cloud_device_id;
            if (!peer.custom_name) peer.custom_name = previous->custom_name;
        }
        *match = peer_to_value(peer);
    } else {
        stored.emplace_back(peer_to_value(peer));
    }
    co_return co_await persist_peers(*locked, std::move(before));
}

net::awaitable<Result<std::vector<link::LinkedPeer>, link::LinkError>> AgentLinkStore::list_peers() {
    auto locked = co_await store_.lock();
    co_return decode_peers(locked->linked_devices);
}

net::awaitable<Result<std::optional<link::LinkedPeer>, link::LinkError>> AgentLinkStore::get_peer(std::string fingerprint) {
    auto locked = co_await store_.lock();
    auto match = find_entry(locked->linked_devices, fingerprint);
    if (match == locked->linked_devices.end()) co_return std::optional<link::LinkedPeer>{};
    co_return peer_from_value(*match);
}

net::awaitable<Result<bool, link::LinkError>> AgentLinkStore::remove_peer(std::string fingerprint) {
    auto locked = co_await store_.lock();
    auto& stored = locked->linked_devices;
    auto match = find_entry(stored, fingerprint);
    if (match == stored.end()) co_return false;
    std::vector<json::value> before = stored;
    stored.erase(match);
    auto written = co_await persist_peers(*locked, std::move(before));
    if (!written.ok()) co_return Err(std::move(written).error());
    co_return true;
}

net::awaitable<Result<void, link::LinkError>> AgentLinkStore::touch_peer(std::string fingerprint, std::int64_t unix_seconds) {
    auto locked = co_await store_.lock();
    auto match = find_entry(locked->linked_devices, fingerprint);
    if (match != locked->linked_devices.end()) match->as_object()["lastSeenAt"] = unix_seconds;
    co_return Result<void, link::LinkError>{};
}

net::awaitable<Result<void, link::LinkError>> AgentLinkStore::save_peer_candidates(
    std::string fingerprint, std::vector<protocol::PeerCandidate> candidates) {
    auto locked = co_await store_.lock();
    auto& stored = locked->linked_devices;
    auto match = find_entry(stored, fingerprint);
    if (match == stored.end()) co_return Result<void, link::LinkError>{};
    std::vector<json::value> before = stored;
    match->as_object()["candidatesJson"] = candidates_text(candidates);
    co_return co_await persist_peers(*locked, std::move(before));
}

net::awaitable<Result<link::PeerUpdate, link::LinkError>> AgentLinkStore::update_peer(
    std::string fingerprint, std::function<bool(link::LinkedPeer&)> change) {
    auto locked = co_await store_.lock();
    auto& stored = locked->linked_devices;
    auto match = find_entry(stored, fingerprint);
    if (match == stored.end()) co_return link::PeerUpdate::not_found;
    auto peer = peer_from_value(*match);
    if (!peer) co_return link::PeerUpdate::not_found;
    if (!change(*peer)) co_return link::PeerUpdate::unchanged;
    const auto position = match - stored.begin();
    std::vector<json::value> before = stored;
    stored[static_cast<std::size_t>(position)] = peer_to_value(*peer);
    auto written = co_await persist_peers(*locked, std::move(before));
    if (!written.ok()) co_return Err(std::move(written).error());
    co_return link::PeerUpdate::changed;
}

namespace {

json::object spent_request_value(const link::SpentRequest& entry) {
    return json::object{{"key", entry.key}, {"expiresAt", entry.expires_at}};
}

std::optional<link::SpentRequest> spent_request_of_value(const json::value& element) {
    const auto* entry = element.if_object();
    const auto* key = entry ? entry->if_contains("key") : nullptr;
    const auto* expires = entry ? entry->if_contains("expiresAt") : nullptr;
    if (key == nullptr || !key->is_string() || expires == nullptr || !expires->is_int64()) return std::nullopt;
    return link::SpentRequest{.key = std::string(key->as_string()), .expires_at = expires->as_int64()};
}

}  // namespace

std::string spent_requests_text(const std::vector<link::SpentRequest>& spent, std::optional<std::int64_t> refused_through) {
    json::array out;
    for (const auto& entry : spent) out.push_back(spent_request_value(entry));
    if (!refused_through) return json::serialize(out);
    return json::serialize(json::object{{"refusedThrough", *refused_through}, {"requests", std::move(out)}});
}

SpentText read_spent_requests_text(std::string_view text) {
    SpentText out;
    boost::system::error_code error;
    const json::value parsed = json::parse(text, error);
    const json::value* requests = &parsed;
    if (!error && parsed.is_object()) {
        const auto* through = parsed.as_object().if_contains("refusedThrough");
        if (through != nullptr && through->is_int64()) out.refused_through = through->as_int64();
        requests = parsed.as_object().if_contains("requests");
        if (through == nullptr || !through->is_int64() || parsed.as_object().size() != 2) out.damaged = true;
    }
    if (error || requests == nullptr || !requests->is_array()) {
        out.damaged = true;
        return out;
    }
    for (const auto& element : requests->as_array()) {
        if (auto entry = spent_request_of_value(element)) {
            out.entries.push_back(std::move(*entry));
        } else {
            out.damaged = true;
        }
    }
    return out;
}

std::vector<link::SpentRequest> spent_requests_of_text(std::string_view text) {
    return read_spent_requests_text(text).entries;
}

std::string spent_request_line(const link::SpentRequest& spent) {
    return json::serialize(spent_request_value(spent)) + "\n";
}

SpentText read_spent_request_lines(std::string_view text) {
    SpentText out;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        boost::system::error_code error;
        const json::value parsed = json::parse(text.substr(0, end), error);
        std::optional<link::SpentRequest> entry;
        if (!error) entry = spent_request_of_value(parsed);
        if (entry) {
            out.entries.push_back(std::move(*entry));
        } else if (end < text.size()) {
            // A line cut short by a crash was never answered, and it is the last: it is passed
            // over. One that ends and does not read held a request that was served.
            out.damaged = true;
        }
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

std::vector<link::SpentRequest> spent_requests_of_lines(std::string_view text) {
    return read_spent_request_lines(text).entries;
}

namespace {

constexpr std::string_view kSpentRequestsFile = "link-spent-requests.json";
constexpr std::string_view kSpentRequestsPrefix = ".link-spent-requests";
// Each served request is appended here as a line. The list above is written whole (the live
// requests only) once the journal holds this many lines and twice as many as the live list, and
// the lines are then dropped: what is written stays in proportion to what is added, however many
// requests the clock window holds.
constexpr std::string_view kSpentJournalFile = "link-spent-requests.log";
constexpr std::size_t kSpentJournalLimit = 512;
// The most of either file that is read, some 50,000 requests; a larger file is taken as damaged.
constexpr std::size_t kSpentReadLimit = 8 * 1024 * 1024;

std::error_code last_system_error() { return {errno, std::generic_category()}; }

// Opens the journal, which must be a plain file (never a link or a pipe someone put there).
Result<platform::UniqueFd, std::error_code> open_journal(const std::filesystem::path& path, int flags, struct stat& info) {
    platform::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (fd.get() < 0) return Err(last_system_error());
    if (::fstat(fd.get(), &info) != 0) return Err(last_system_error());
    if (!S_ISREG(info.st_mode)) return Err(std::make_error_code(std::errc::invalid_argument));
    return Result<platform::UniqueFd, std::error_code>(std::move(fd));
}

}  // namespace

// The journal stays open between requests, and a line reaches it (the page cache, which outlives a
// killed agent) before its request is served; the flush to the disk follows off the request's
// path, one at a time, each covering every line written before it began. Only the holder of the
// state lock writes or empties it.
class SpentJournal : public std::enable_shared_from_this<SpentJournal> {
public:
    SpentJournal(std::filesystem::path dir, SyncJournal sync) : dir_(std::move(dir)), sync_(std::move(sync)) {}
    SpentJournal(const SpentJournal&) = delete;
    SpentJournal& operator=(const SpentJournal&) = delete;
    // What was written and never flushed is flushed now: an agent that stops loses no line to a
    // power loss that follows.
    ~SpentJournal() {
        if (unflushed_ && flush_fd_) (void)sync_(flush_fd_->get());
    }

    // Writes one line and starts its flush on `executor`. A line that could not be written whole
    // is cut off again.
    Result<void, std::error_code> append(std::string_view line, const async::Executor& executor) {
        if (auto kept = keep_named(true); !kept.ok()) return kept;
        const int fd = fd_->get();
        // A line a crash cut short was never answered: it is cut off, so that it neither swallows
        // this one nor reads later as a damaged line. One too long to find its start is ended.
        std::string ended;
        if (!ends_line_) {
            if (auto start = torn_line_start(fd, size_)) {
                if (::ftruncate(fd, *start) != 0) return Err(last_system_error());
                size_ = *start;
                ends_line_ = true;
            } else {
                ended = "\n" + std::string(line);
                line = ended;
            }
        }
        const off_t before = size_;
        if (auto written = state::atomic_file::write_all(fd, line); !written.ok()) {
            (void)::ftruncate(fd, before);
            size_ = -1;  // read again from the file at the next line
            return written;
        }
        size_ = before + static_cast<off_t>(line.size());
        ends_line_ = true;
        start_flush(executor);
        return {};
    }

    // Empties the journal once the list holds its lines, and flushes that; a journal that is gone
    // is empty.
    Result<void, std::error_code> empty() {
        auto kept = keep_named(false);
        if (!kept.ok()) return kept.error() == std::errc::no_such_file_or_directory ? Result<void, std::error_code>{} : kept;
        if (::ftruncate(fd_->get(), 0) != 0) return Err(last_system_error());
        size_ = 0;
        ends_line_ = true;
        return sync_(fd_->get());
    }

    // Whether a flush failed since the list was last written whole: what it was to flush may then
    // be gone from the page cache unwritten, so the list must be written whole again.
    bool flush_failed() {
        std::lock_guard lock(mutex_);
        return flush_failed_;
    }
    void forget_flush_failure() {
        std::lock_guard lock(mutex_);
        flush_failed_ = false;
    }

private:
    // Keeps the descriptor while the journal's name still leads to the very file it holds (someone
    // may have moved the file away or put another thing in its place); otherwise opens the name
    // afresh, creating the file when `create` says so.
    Result<void, std::error_code> keep_named(bool create) {
        const std::filesystem::path path = dir_ / kSpentJournalFile;
        struct stat named {};
        if (fd_ && ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && named.st_ino == inode_ &&
            named.st_dev == device_) {
            if (named.st_size != size_) return adopt_size(named.st_size);
            return {};
        }
        fd_.reset();
        struct stat info {};
        auto opened = open_journal(path, create ? O_RDWR | O_APPEND | O_CREAT : O_RDWR | O_APPEND, info);
        if (!opened.ok()) return Err(opened.error());
        fd_ = std::make_shared<platform::UniqueFd>(std::move(opened).value());
        inode_ = info.st_ino;
        device_ = info.st_dev;
        if (info.st_size == 0) {
            // A new name lasts only once its folder is flushed too.
            std::lock_guard lock(mutex_);
            directory_due_ = true;
        }
        return adopt_size(info.st_size);
    }

    // Where the last line of a file of `size` bytes that does not end a line begins, looked for in
    // its last few KiB; none when it is not found there.
    static std::optional<off_t> torn_line_start(int fd, off_t size) {
        constexpr off_t kLook = 4096;
        const off_t from = std::max<off_t>(0, size - kLook);
        std::string tail(static_cast<std::size_t>(size - from), '\0');
        if (::pread(fd, tail.data(), tail.size(), from) != static_cast<ssize_t>(tail.size())) return std::nullopt;
        const std::size_t newline = tail.rfind('\n');
        if (newline != std::string::npos) return from + static_cast<off_t>(newline) + 1;
        if (from == 0) return off_t{0};
        return std::nullopt;
    }

    // The size the file has, and whether it ends a line, read when it is not what this journal wrote.
    Result<void, std::error_code> adopt_size(off_t size) {
        char last = '\n';
        if (size > 0 && ::pread(fd_->get(), &last, 1, size - 1) != 1) return Err(last_system_error());
        size_ = size;
        ends_line_ = last == '\n';
        return {};
    }

    void start_flush(const async::Executor& executor) {
        {
            std::lock_guard lock(mutex_);
            flush_fd_ = fd_;
            unflushed_ = true;
            if (std::exchange(flushing_, true)) return;
        }
        // Begun once the work of the request on this thread is done and its answer on its way, at
        // once after: the request does not wait for the flush to be set going. Outside the lock, as
        // the flush may begin on this thread before spawn returns.
        net::defer(executor, [self = shared_from_this(), executor] { async::spawn_detached(executor, flush_written(self)); });
    }

    // Flushes until no line waits; a line written meanwhile is taken by the next round.
    static net::awaitable<void> flush_written(std::shared_ptr<SpentJournal> self) {
        for (;;) {
            std::shared_ptr<platform::UniqueFd> fd;
            bool directory = false;
            {
                std::lock_guard lock(self->mutex_);
                if (!self->unflushed_) {
                    self->flushing_ = false;
                    co_return;
                }
                self->unflushed_ = false;
                fd = self->flush_fd_;
                directory = std::exchange(self->directory_due_, false);
            }
            auto job = [self, fd, directory]() -> Result<void, std::error_code> {
                auto synced = self->sync_(fd->get());
                if (synced.ok() && directory) synced = state::full_sync_directory(self->dir_);
                return synced;
            };
            auto flushed = co_await async::run_blocking(std::move(job));
            if (!flushed.ok()) {
                service::kLog.warn("cannot flush the journal of served link requests; the list is written whole next",
                                   {{"error", flushed.error().message()}});
                std::lock_guard lock(self->mutex_);
                self->flush_failed_ = true;
            }
        }
    }

    const std::filesystem::path dir_;
    const SyncJournal sync_;
    // Under the state lock.
    std::shared_ptr<platform::UniqueFd> fd_;
    ino_t inode_ = 0;
    dev_t device_ = 0;
    off_t size_ = -1;
    bool ends_line_ = true;
    // Under `mutex_`, shared with the flush.
    std::mutex mutex_;
    std::shared_ptr<platform::UniqueFd> flush_fd_;
    bool unflushed_ = false;
    bool flushing_ = false;
    bool directory_due_ = false;
    bool flush_failed_ = false;
};

AgentLinkStore::AgentLinkStore(state::AgentStateStore store, PersistState persist, SyncJournal sync)
    : store_(std::move(store)),
      persist_(std::move(persist)),
      journal_(std::make_shared<SpentJournal>(store_.data_dir()->dir, sync ? std::move(sync) : SyncJournal(&state::full_sync))) {}

namespace {

struct SpentFile {
    std::string text;
    std::int64_t modified = 0;  // Unix seconds
    bool too_large = false;
};

// The file at `path`, at most kSpentReadLimit bytes of it; none when there is no file. Anything
// but a plain file is refused, without waiting on it or following it.
Result<std::optional<SpentFile>, std::string> read_spent_file(const std::filesystem::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<SpentFile>();
        return Err(last_system_error().message());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Err(last_system_error().message());
    if (!S_ISREG(info.st_mode)) return Err(std::make_error_code(std::errc::invalid_argument).message());
    SpentFile file{.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec)};
    if (static_cast<std::uintmax_t>(info.st_size) > kSpentReadLimit) {
        file.too_large = true;
        return std::optional<SpentFile>(std::move(file));
    }
    // Room for the size the file has and one byte more, which tells a file that grew meanwhile: it
    // is then read on, up to one byte past the limit. (The limit's whole room, zero-filled on every
    // read, cost a record of a few lines 8 MB of fresh memory.)
    file.text.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == file.text.size()) {
            if (file.text.size() > kSpentReadLimit) break;
            file.text.resize(std::min(file.text.size() * 2, kSpentReadLimit + 1));
        }
        const ssize_t n = ::read(fd.get(), file.text.data() + got, file.text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err(last_system_error().message());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    file.too_large = got > kSpentReadLimit;
    file.text.resize(file.too_large ? 0 : got);
    return std::optional<SpentFile>(std::move(file));
}

struct SpentRecordRead {
    std::vector<link::SpentRequest> entries;
    std::size_t journal_lines = 0;
    std::optional<std::int64_t> refused_through;  // as the list kept it
    // The last change of a file found damaged (Unix seconds): what it held is unknown.
    std::optional<std::int64_t> damaged_at;
    std::string damaged_files;  // their names, comma-separated
};

void note_damage(SpentRecordRead& record, std::string_view name, std::int64_t modified) {
    record.damaged_at = std::max(record.damaged_at.value_or(modified), modified);
    if (!record.damaged_files.empty()) record.damaged_files += ", ";
    record.damaged_files += name;
}

Result<SpentRecordRead, std::string> read_spent_record(const std::filesystem::path& dir) {
    SpentRecordRead record;
    auto listed = read_spent_file(dir / kSpentRequestsFile);
    if (!listed.ok()) return Err(std::move(listed).error());
    if (listed.value()) {
        const SpentFile& file = *listed.value();
        SpentText read = file.too_large ? SpentText{.damaged = true} : read_spent_requests_text(file.text);
        if (read.damaged) note_damage(record, kSpentRequestsFile, file.modified);
        record.entries = std::move(read.entries);
        record.refused_through = read.refused_through;
    }
    auto journal = read_spent_file(dir / kSpentJournalFile);
    if (!journal.ok()) return Err(std::move(journal).error());
    if (!journal.value()) return record;
    const SpentFile& file = *journal.value();
    SpentText read = file.too_large ? SpentText{.damaged = true} : read_spent_request_lines(file.text);
    if (read.damaged) note_damage(record, kSpentJournalFile, file.modified);
    record.journal_lines = file.too_large ? kSpentJournalLimit : static_cast<std::size_t>(std::count(file.text.begin(), file.text.end(), '\n'));
    record.entries.insert(record.entries.end(), std::make_move_iterator(read.entries.begin()),
                          std::make_move_iterator(read.entries.end()));
    return record;
}

net::awaitable<Result<SpentRecordRead, link::LinkError>> read_spent_requests(std::filesystem::path dir) {
    auto job = [dir = std::move(dir)] { return read_spent_record(dir); };
    auto read = co_await async::run_blocking(std::move(job));
    if (!read.ok()) co_return Err(store_error(std::move(read).error()));
    co_return std::move(read).value();
}

}  // namespace

net::awaitable<Result<std::vector<link::SpentRequest>, link::LinkError>> AgentLinkStore::load_spent_requests() {
    auto locked = co_await store_.lock();
    auto loading = spent_requests();
    auto spent = co_await std::move(loading);
    if (!spent.ok()) co_return Err(std::move(spent).error());
    co_return *spent.value();
}

net::awaitable<Result<std::vector<link::SpentRequest>*, link::LinkError>> AgentLinkStore::spent_requests() {
    if (!spent_) {
        // Named before the call: g++ 12 destroys a temporary argument of a coroutine inside co_await twice.
        std::filesystem::path dir = store_.data_dir()->dir;
        auto reading = read_spent_requests(std::move(dir));
        auto kept = co_await std::move(reading);
        if (!kept.ok()) co_return Err(std::move(kept).error());
        SpentRecordRead& read = kept.value();
        spent_ = std::move(read.entries);
        spent_journal_lines_ = read.journal_lines;
        std::int64_t through = read.refused_through.value_or(std::numeric_limits<std::int64_t>::min());
        if (read.damaged_at) {
            // What a damaged record held is unknown, so every request stamped while it was being
            // written could be one of its own: each written at most a clock window before the
            // file's last change, and stamped at most a window ahead of that. Those are refused
            // until the clock window has moved past them.
            const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
            through = std::max(through, std::min(*read.damaged_at, now) + link::sealed::kClockWindowSeconds);
            service::kLog.error("the record of served link requests is damaged; requests stamped before it ends are refused",
                                {{"files", read.damaged_files},
                                 {"refused_through", std::to_string(through)}});
        }
        refused_through_.store(through);
        // The damaged part goes at once, so that a later start does not find it again and push
        // the refusal further on; the refusal is kept with the list instead.
        if (read.damaged_at) {
            auto rewriting = write_spent_whole(static_cast<std::int64_t>(std::time(nullptr)));
            auto rewritten = co_await std::move(rewriting);
            if (!rewritten.ok()) co_return Err(std::move(rewritten).error());
        }
    }
    co_return &*spent_;
}

std::int64_t AgentLinkStore::spent_requests_refused_through() const { return refused_through_.load(); }

net::awaitable<Result<void, link::LinkError>> AgentLinkStore::write_spent_whole(std::int64_t now) {
    std::optional<std::int64_t> through;
    // A refusal whose stamps the clock window already refuses need not be kept.
    if (const std::int64_t kept = refused_through_.load(); kept >= now - link::sealed::kClockWindowSeconds) through = kept;
    const std::filesystem::path dir = store_.data_dir()->dir;
    auto job = [dir, journal = journal_, text = spent_requests_text(*spent_, through)]() -> Result<bool, state::AgentStateError> {
        auto written = state::atomic_file::write(dir, dir / kSpentRequestsFile, kSpentRequestsPrefix, text);
        if (!written.ok()) return Err(std::move(written).error());
        journal->forget_flush_failure();
        return journal->empty().ok();
    };
    auto written = co_await async::run_blocking(std::move(job));
    if (!written.ok()) co_return Err(store_error(Error(std::move(written).error()).display()));
    if (written.value()) spent_journal_lines_ = 0;
    co_return Result<void, link::LinkError>{};
}

net::awaitable<Result<void, link::LinkError>> AgentLinkStore::record_spent_request(link::SpentRequest spent, std::int64_t now) {
    auto locked = co_await store_.lock();
    auto loading = spent_requests();
    auto kept = co_await std::move(loading);
    if (!kept.ok()) co_return Err(std::move(kept).error());
    // The list as the files hold it stays in memory: a request costs one appended line, not a
    // read of every request of the last two minutes, nor a write of them all.
    // Entries that expired mean nothing once read, so they leave the memory whether or not the
    // write succeeds.
    std::vector<link::SpentRequest>& live = *kept.value();
    std::erase_if(live, [now](const link::SpentRequest& entry) { return entry.expires_at <= now; });
    const bool journal_long = spent_journal_lines_ >= std::max(kSpentJournalLimit, 2 * live.size());
    if (!journal_long && !journal_->flush_failed()) {
        // Written here rather than on the blocking pool: a line into the page cache takes
        // microseconds, and the request waits for it.
        auto executor = co_await net::this_coro::executor;
        auto appended = journal_->append(spent_request_line(spent), executor);
        // Only what reached the file is kept, as a read of it would give.
        if (!appended.ok()) co_return Err(store_error(appended.error().message()));
        live.push_back(std::move(spent));
        ++spent_journal_lines_;
        co_return Result<void, link::LinkError>{};
    }
    // The journal is mostly expired lines, or a flush of it failed: the live list is written whole
    // (the new request with it), then the journal is emptied. Between the two, a read finds each
    // entry twice, which is harmless.
    live.push_back(std::move(spent));
    auto writing = write_spent_whole(now);
    auto written = co_await std::move(writing);
    if (!written.ok()) {
        live.pop_back();
        co_return Err(std::move(written).error());
    }
    co_return Result<void, link::LinkError>{};
}

}  // namespace quorvale::agent::device_link::storage
