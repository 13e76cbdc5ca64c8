// handler_registry.cpp: the stand-in handler tables and the agent's registrations in them.
// Giving a registration up hands it to the next installed handler; the agent stays the default
// when no other handler exists, so links and files never end up without one.
#include "platform/handler_registry.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "platform/desktop.hpp"
#include "state/atomic_file.hpp"

namespace quorvale::agent::platform {

namespace {

// Keeps a table of default handlers per URL scheme or content type, in memory or mirrored in a
// JSON file, and takes or gives up the agent's own entries in it. The JSON registry's overrides
// hold file_mutex_, reload the file and then run the base method, which locks mutex_ itself; a
// successful set calls changed(), which writes the file back. HandlerRegistrations works through
// the HandlerRegistry interface: its two setters fill a Target with the key and log texts, and
// take() or hand_over() acts on it. Locks are taken in the order file_mutex_, then mutex_.
inline constexpr log::Logger kSchemeLog("quorvale_agent::platform::protocol_registry::inner");
inline constexpr log::Logger kTorrentLog("quorvale_agent::platform::file_association::inner");
// The system's status for an I/O error.
constexpr std::int32_t kIoErrorStatus = -36;

}  // namespace

// ---- Stand-in tables ----

std::string MemoryHandlerRegistry::key_of(HandlerKind kind, std::string_view key) {
    // The prefix lets both kinds share one map without clashing: scheme "magnet" becomes
    // "url:magnet". The same strings are the keys in the JSON file, so changing them would orphan
    // saved entries.
    return (kind == HandlerKind::url_scheme ? "url:" : "type:") + std::string(key);
}

std::optional<std::string> MemoryHandlerRegistry::default_handler(HandlerKind kind, std::string_view key) {
    std::lock_guard lock(mutex_);
    const auto found = table_.find(key_of(kind, key));
    // An unknown key and an entry without a default both answer nullopt.
    return found == table_.end() ? std::nullopt : found->second.default_handler;
}

Result<std::vector<std::string>, std::string> MemoryHandlerRegistry::all_handlers(HandlerKind kind,
                                                                                  std::string_view key) {
    std::lock_guard lock(mutex_);
    // The injected failure wins over the table, even for a key that has handlers.
    if (list_error_) return Err(*list_error_);
    const auto found = table_.find(key_of(kind, key));
    // An unknown key is a success with an empty list, not an error.
    return found == table_.end() ? std::vector<std::string>{} : found->second.handlers;
}

std::int32_t MemoryHandlerRegistry::set_default_handler(HandlerKind kind, std::string_view key,
                                                        std::string_view handler, std::vector<std::string> command) {
    std::lock_guard lock(mutex_);
    // Refuse before table_[...] below, which would create the entry: a refused set leaves the
    // table untouched and does not reach changed().
    if (set_status_ != 0) return set_status_;
    auto& entry = table_[key_of(kind, key)];
    entry.default_handler = std::string(handler);
    // Replaced even when empty, so a hand-over, which passes no command, clears the previous
    // handler's instead of leaving it attached to the new default.
    entry.command = std::move(command);
    bool listed = false;
    // A handler already listed keeps its place and its stored spelling; a new one joins at the
    // end. hand_over() passes this list on in the same order when it looks for a successor.
    for (const auto& each : entry.handlers) listed = listed || same_handler_identifier(each, handler);
    if (!listed) entry.handlers.emplace_back(handler);
    // mutex_ is still held and is not recursive, so an override must work from the table it is
    // given and not call this object's locking methods.
    changed(table_);
    return 0;
}

std::vector<std::string> MemoryHandlerRegistry::open_command(HandlerKind kind, std::string_view key) {
    std::lock_guard lock(mutex_);
    const auto found = table_.find(key_of(kind, key));
    return found == table_.end() ? std::vector<std::string>{} : found->second.command;
}

void MemoryHandlerRegistry::set_entry(HandlerKind kind, std::string_view key, Entry entry) {
    std::lock_guard lock(mutex_);
    // Replaces the whole entry and does not call changed(). On a JsonFileHandlerRegistry this call
    // saves nothing, and the next load() drops the entry.
    table_[key_of(kind, key)] = std::move(entry);
}

void MemoryHandlerRegistry::fail_sets_with(std::int32_t status) {
    std::lock_guard lock(mutex_);
    set_status_ = status;
}

void MemoryHandlerRegistry::fail_lists_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    list_error_ = std::move(text);
}

JsonFileHandlerRegistry::JsonFileHandlerRegistry(std::filesystem::path file) : file_(std::move(file)) {}

// The caller holds file_mutex_. The table is built in a local and swapped in at the end, without
// taking mutex_.
void JsonFileHandlerRegistry::load() {
    Table loaded;
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream bytes;
    // A file that could not be opened adds nothing here, so the parse of the empty text sets ec
    // and the table ends up empty.
    bytes << in.rdbuf();
    boost::system::error_code ec;
    const auto value = boost::json::parse(bytes.str(), ec);
    const boost::json::object* handlers = nullptr;
    std::optional<std::string> bundle;
    if (!ec && value.is_object()) {
        // The presence check comes first because at() throws on a missing key. A "handlers" that
        // is not an object gives null: the table is then empty, but the bundle identifier is still
        // read.
        handlers = value.as_object().if_contains("handlers") ? value.as_object().at("handlers").if_object() : nullptr;
        if (const auto* id = value.as_object().if_contains("bundleIdentifier"); id && id->is_string()) {
            bundle = std::string(id->as_string());
        }
    }
    if (handlers != nullptr) {
        for (const auto& [key, item] : *handlers) {
            // A malformed item is skipped and the rest still load; members of the wrong type are
            // ignored likewise. changed() rebuilds the file from the table alone, so whatever is
            // skipped here is gone from the file after the next successful save.
            if (!item.is_object()) continue;
            Entry entry;
            if (const auto* def = item.as_object().if_contains("default"); def && def->is_string()) {
                entry.default_handler = std::string(def->as_string());
            }
            if (const auto* list = item.as_object().if_contains("handlers"); list && list->is_array()) {
                for (const auto& each : list->as_array()) {
                    if (each.is_string()) entry.handlers.emplace_back(each.as_string());
                }
            }
            if (const auto* command = item.as_object().if_contains("command"); command && command->is_array()) {
                for (const auto& each : command->as_array()) {
                    if (each.is_string()) entry.command.emplace_back(each.as_string());
                }
            }
            loaded.emplace(std::string(key), std::move(entry));
        }
    }
    // Assigned even when the file could not be read, so neither entries nor the bundle identifier
    // of an earlier load linger.
    table() = std::move(loaded);
    bundle_identifier_ = std::move(bundle);
}

std::optional<std::string> JsonFileHandlerRegistry::bundle_identifier() {
    std::lock_guard lock(file_mutex_);
    load();
    return bundle_identifier_;
}

// Runs inside set_default_handler() with file_mutex_ and mutex_ both held, and rebuilds the whole
// document. An entry with default "a", handlers ["a"] and no command is written as {"default":
// "a", "handlers": ["a"]}.
void JsonFileHandlerRegistry::changed(const Table& table) {
    boost::json::object out;
    for (const auto& [key, entry] : table) {
        boost::json::array handlers;
        for (const auto& each : entry.handlers) handlers.emplace_back(each);
        boost::json::object item;
        if (entry.default_handler) item["default"] = *entry.default_handler;
        item["handlers"] = std::move(handlers);
        // An empty command is left out; load() reads the missing member back as empty.
        if (!entry.command.empty()) {
            boost::json::array command;
            for (const auto& each : entry.command) command.emplace_back(each);
            item["command"] = std::move(command);
        }
        out[key] = std::move(item);
    }
    boost::json::object file;
    // Read by load() earlier in the same call; without carrying it over, each set would erase it
    // from the file.
    if (bundle_identifier_) file["bundleIdentifier"] = *bundle_identifier_;
    file["handlers"] = std::move(out);
    // changed() returns nothing, so the outcome travels through save_failed_ to
    // set_default_handler().
    save_failed_ = !state::atomic_file::write(file_.parent_path(), file_, ".handlers", boost::json::serialize(file)).ok();
}

std::optional<std::string> JsonFileHandlerRegistry::default_handler(HandlerKind kind, std::string_view key) {
    std::lock_guard lock(file_mutex_);
    load();
    // The qualified call matters: an unqualified one would come back to this override and lock
    // file_mutex_ a second time.
    return MemoryHandlerRegistry::default_handler(kind, key);
}

Result<std::vector<std::string>, std::string> JsonFileHandlerRegistry::all_handlers(HandlerKind kind,
                                                                                    std::string_view key) {
    std::lock_guard lock(file_mutex_);
    load();
    return MemoryHandlerRegistry::all_handlers(kind, key);
}

std::vector<std::string> JsonFileHandlerRegistry::open_command(HandlerKind kind, std::string_view key) {
    std::lock_guard lock(file_mutex_);
    load();
    return MemoryHandlerRegistry::open_command(kind, key);
}

std::int32_t JsonFileHandlerRegistry::set_default_handler(HandlerKind kind, std::string_view key,
                                                          std::string_view handler, std::vector<std::string> command) {
    std::lock_guard lock(file_mutex_);
    load();
    save_failed_ = false;
    // A refusal by the base returns before changed(), so its status passes through as it is.
    // Status 0 means changed() has run and set save_failed_: with a failed write, 0 becomes -36.
    const auto status = MemoryHandlerRegistry::set_default_handler(kind, key, handler, std::move(command));
    // A change that did not reach the file is lost at the next read: report it as refused.
    return status == 0 && save_failed_ ? kIoErrorStatus : status;
}

// ---- The agent's registrations ----

struct HandlerRegistrations::Target {
    HandlerKind kind;
    // A view of the caller's string; a Target must not outlive the setter call that builds it.
    std::string_view key;
    const log::Logger& log;
    std::string_view set_call;     // the system call named when a set is refused
    std::string_view registered;   // after taking it
    std::string_view not_ours;     // giving up what another handler holds
    std::string_view no_other;     // giving up with no other handler installed
    std::string_view handed_over;  // after handing over
    bool scheme_field;             // URL-scheme events name the scheme
};

// False when no default is set, before own_identifier_ is asked, and false when the agent has no
// identifier.
bool HandlerRegistrations::is_default(HandlerKind kind, std::string_view key) const {
    const auto current = registry_.default_handler(kind, key);
    if (!current) return false;
    const auto own = own_identifier_();
    return own && same_handler_identifier(*current, *own);
}

// Does not look at who holds the entry: it overwrites another handler's default, and repeating it
// while the agent is the default records the command afresh.
Result<void, PlatformError> HandlerRegistrations::take(const Target& target) const {
    const auto own = own_identifier_();
    if (!own) return Err(PlatformError(PlatformErrc::unsupported, {std::string(kNotInBundle)}));
    std::vector<std::string> command;
    // own_program_ may be an empty function, and calling that would throw. When no program is
    // known the command stays empty and the registration still goes ahead.
    if (const auto program = own_program_ ? own_program_() : std::nullopt) {
        // Program /opt/agent gives {"/opt/agent", "%u"} for a scheme and {"/opt/agent", "%f"} for
        // a content type.
        command = {program->string(), target.kind == HandlerKind::url_scheme ? "%u" : "%f"};
    }
    if (const auto status = registry_.set_default_handler(target.kind, target.key, *own, std::move(command)); status != 0) {
        // A status of -36 for a scheme reads "LSSetDefaultHandlerForURLScheme failed
        // (OSStatus=-36)".
        return Err(PlatformError(PlatformErrc::failed, {fmt::format("{} failed (OSStatus={})", target.set_call, status)}));
    }
    if (target.scheme_field) {
        target.log.info(target.registered, {{"scheme", std::string(target.key)}, {"bundle_id", *own}});
    } else {
        target.log.info(target.registered, {{"bundle_id", *own}});
    }
    return {};
}

Result<void, PlatformError> HandlerRegistrations::hand_over(const Target& target) const {
    const auto own = own_identifier_();
    // Without an identifier the agent cannot be recognised as the holder, so there is nothing to
    // give up; take() treats the same case as an error.
    if (!own) return {};
    const auto scheme = std::string(target.key);
    const auto info = [&](std::string_view message) {
        if (target.scheme_field) {
            target.log.info(message, {{"scheme", scheme}});
        } else {
            target.log.info(message);
        }
    };
    // Checked before anything is changed, so that switching the agent's registration off does not
    // overwrite the user's choice of another application. This counts as success.
    if (!is_default(target.kind, target.key)) {
        info(target.not_ours);
        return {};
    }
    auto handlers = registry_.all_handlers(target.kind, target.key);
    // The default is still the agent's at this point, so a list that cannot be read leaves the
    // registration as it was.
    if (!handlers.ok()) return Err(PlatformError(PlatformErrc::action_failed, {handlers.error()}));
    // The list is moved out of the result; handlers must not be read after this.
    auto successor = first_other_handler(std::move(handlers).value(), *own);
    if (!successor) {
        info(target.no_other);
        return {};
    }
    // The successor's own command is not known here; it is not the agent's any more.
    if (const auto status = registry_.set_default_handler(target.kind, target.key, *successor, {}); status != 0) {
        return Err(PlatformError(PlatformErrc::failed, {fmt::format("{} failed (OSStatus={})", target.set_call, status)}));
    }
    if (target.scheme_field) {
        target.log.info(target.handed_over, {{"scheme", scheme}, {"successor", *successor}});
    } else {
        target.log.info(target.handed_over, {{"successor", *successor}});
    }
    return {};
}

Result<void, PlatformError> HandlerRegistrations::set_url_scheme_registered(std::string_view scheme, bool enabled) const {
    bool known = false;
    // The comparison is exact, so "Magnet" or "magnet:" is refused before the registry is touched.
    for (const auto each : kUrlSchemes) known = known || each == scheme;
    if (!known) return Err(PlatformError(PlatformErrc::unknown_url_scheme, {std::string(scheme)}));
    // Designated initialisers must follow the declaration order of Target's fields.
    const Target target{.kind = HandlerKind::url_scheme,
                        .key = scheme,
                        .log = kSchemeLog,
                        .set_call = "LSSetDefaultHandlerForURLScheme",
                        .registered = "registered URL protocol",
                        .not_ours = "URL protocol not registered to Quorvale, skipping removal",
                        .no_other = "no other handler installed; Quorvale stays the system default",
                        .handed_over = "handed URL protocol over",
                        .scheme_field = true};
    return enabled ? take(target) : hand_over(target);
}

// Not limited to kUrlSchemes, unlike the setter: a scheme without an entry simply answers false.
bool HandlerRegistrations::is_default_url_handler(std::string_view scheme) const {
    return is_default(HandlerKind::url_scheme, scheme);
}

Result<void, PlatformError> HandlerRegistrations::set_torrent_association(bool enabled) const {
    const Target target{.kind = HandlerKind::content_type,
                        .key = kTorrentContentType,
                        .log = kTorrentLog,
                        .set_call = "LSSetDefaultRoleHandlerForContentType",
                        .registered = "associated .torrent with Quorvale",
                        .not_ours = ".torrent not associated to Quorvale, skipping removal",
                        .no_other = "no other .torrent handler installed; Quorvale stays the system default",
                        .handed_over = "handed .torrent association over",
                        .scheme_field = false};
    return enabled ? take(target) : hand_over(target);
}

bool HandlerRegistrations::is_default_torrent_handler() const {
    return is_default(HandlerKind::content_type, kTorrentContentType);
}

}  // namespace quorvale::agent::platform
