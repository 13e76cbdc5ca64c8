// handler_registry.hpp: the system's table of default handlers for URL schemes and file content
// types, and the registrations of the agent in it (URL schemes, the torrent file type).
// This build has no Launch Services: the table is kept in memory or in a JSON file, and a set
// can be made to fail with a given status. Beside the handler, an entry keeps the command the
// system runs for a link or file of its kind, as a desktop entry's Exec line does: the program
// followed by "%u" (the link) or "%f" (the file's path).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/platform_error.hpp"

namespace quorvale::agent::platform {

// The URL schemes the agent registers for.
inline constexpr std::string_view kUrlSchemes[] = {"magnet", "ed2k", "quorvale"};

enum class HandlerKind { url_scheme, content_type };

class HandlerRegistry {
public:
    virtual ~HandlerRegistry() = default;

    // The default handler's bundle identifier, when one is set.
    virtual std::optional<std::string> default_handler(HandlerKind kind, std::string_view key) = 0;
    // Every installed handler in the system's order; the error text when the list cannot be read.
    virtual Result<std::vector<std::string>, std::string> all_handlers(HandlerKind kind, std::string_view key) = 0;
    // 0 on success, else the system's status code. `command`: how `handler` is run for this kind
    // (empty when it is not known, as for another application taking over).
    virtual std::int32_t set_default_handler(HandlerKind kind, std::string_view key, std::string_view handler,
                                             std::vector<std::string> command) = 0;
};

class MemoryHandlerRegistry : public HandlerRegistry {
public:
    struct Entry {
        std::optional<std::string> default_handler;
        std::vector<std::string> handlers;
        std::vector<std::string> command;  // the default handler's, when known
    };

    std::optional<std::string> default_handler(HandlerKind kind, std::string_view key) override;
    Result<std::vector<std::string>, std::string> all_handlers(HandlerKind kind, std::string_view key) override;
    std::int32_t set_default_handler(HandlerKind kind, std::string_view key, std::string_view handler,
                                     std::vector<std::string> command) override;

    // The command the system runs for a link or file of this kind; empty when none is recorded.
    virtual std::vector<std::string> open_command(HandlerKind kind, std::string_view key);

    void set_entry(HandlerKind kind, std::string_view key, Entry entry);
    // Later sets answer `status` (0 lets them through again).
    void fail_sets_with(std::int32_t status);
    // Later list reads fail with `text` (nothing lets them through again).
    void fail_lists_with(std::optional<std::string> text);

protected:
    using Table = std::map<std::string, Entry, std::less<>>;
    static std::string key_of(HandlerKind kind, std::string_view key);
    // Called under the lock after every successful set. Subclasses touch table() only while
    // no other call of this object runs.
    virtual void changed(const Table&) {}
    Table& table() { return table_; }

private:
    std::mutex mutex_;
    Table table_;
    std::int32_t set_status_ = 0;
    std::optional<std::string> list_error_;
};

// The table kept in a JSON file, reread on every call so that a test can seed it and see every
// change, with the bundle identifier the application is running under:
// {"bundleIdentifier": "id", "handlers": {"url:magnet": {"default": "id", "handlers": ["id", ...],
// "command": ["/path/program", "%u"]}, "type:org.bittorrent.torrent": {...}}}. A missing or unreadable file reads as an empty table
// and no bundle identifier; a set whose change cannot be saved is refused with the I/O status.
class JsonFileHandlerRegistry final : public MemoryHandlerRegistry {
public:
    explicit JsonFileHandlerRegistry(std::filesystem::path file);

    std::optional<std::string> bundle_identifier();

    std::optional<std::string> default_handler(HandlerKind kind, std::string_view key) override;
    Result<std::vector<std::string>, std::string> all_handlers(HandlerKind kind, std::string_view key) override;
    std::int32_t set_default_handler(HandlerKind kind, std::string_view key, std::string_view handler,
                                     std::vector<std::string> command) override;
    std::vector<std::string> open_command(HandlerKind kind, std::string_view key) override;

private:
    void load();
    void changed(const Table& table) override;

    std::filesystem::path file_;
    std::mutex file_mutex_;  // one whole call at a time: load, act, save
    std::optional<std::string> bundle_identifier_;
    bool save_failed_ = false;
};

inline constexpr std::string_view kTorrentContentType = "org.bittorrent.torrent";
inline constexpr std::string_view kNotInBundle = "quorvale-agent is not running inside an app bundle";

// The agent's registrations as a URL-scheme handler and as the torrent file type's application.
// `own_identifier` is derived anew on every call: nothing when the agent has no bundle identifier.
// `own_program`, when given and known, is recorded as the command: the program with the link or
// the file as its one argument, as the agent takes them on its command line.
class HandlerRegistrations {
public:
    HandlerRegistrations(HandlerRegistry& registry, std::function<std::optional<std::string>()> own_identifier,
                         std::function<std::optional<std::filesystem::path>()> own_program = nullptr)
        : registry_(registry), own_identifier_(std::move(own_identifier)), own_program_(std::move(own_program)) {}

    // One of kUrlSchemes, exactly; else "unknown URL scheme".
    [[nodiscard]] Result<void, PlatformError> set_url_scheme_registered(std::string_view scheme, bool enabled) const;
    [[nodiscard]] bool is_default_url_handler(std::string_view scheme) const;
    [[nodiscard]] Result<void, PlatformError> set_torrent_association(bool enabled) const;
    [[nodiscard]] bool is_default_torrent_handler() const;

    struct Target;

private:
    [[nodiscard]] Result<void, PlatformError> take(const Target& target) const;
    [[nodiscard]] Result<void, PlatformError> hand_over(const Target& target) const;
    [[nodiscard]] bool is_default(HandlerKind kind, std::string_view key) const;

    HandlerRegistry& registry_;
    std::function<std::optional<std::string>()> own_identifier_;
    std::function<std::optional<std::filesystem::path>()> own_program_;
};

}  // namespace quorvale::agent::platform
