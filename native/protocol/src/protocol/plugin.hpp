// plugin.hpp: an installed plugin as the daemon reports it, with its settings schema and the
// contributions it declares, and one entry of the plugin market.
// The agent decodes these records and writes them again unchanged; the words they carry are the
// daemon's, and only `loadStatus` is ever tested by the agent ("Loaded" means loaded).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/record.hpp"

namespace quorvale::protocol {

// One fixed choice of a settings field.
struct SettingOptionDto {
    std::string value;
    std::string label;

    bool operator==(const SettingOptionDto&) const = default;
    QUORVALE_JSON_CODEC(SettingOptionDto);

    static constexpr auto json_record() {
        using R = SettingOptionDto;
        return record("SettingOptionDto", field("value", &R::value), field("label", &R::label));
    }
};

// One field of a plugin's settings form. Every member is always written, the absent optional
// ones as null, so clients drawing the form see one shape.
struct SettingFieldDto {
    std::string key;  // the key of the value in the plugin's `settingsValues`
    std::string title;
    std::string description;
    std::string type;
    std::string widget;
    std::vector<SettingOptionDto> options;
    std::optional<std::string> default_value;  // as text: a default of 5 is "5"
    bool required = false;
    std::optional<double> min;
    std::optional<double> max;
    std::optional<std::string> pattern;
    std::optional<std::string> helper_script;
    std::optional<std::string> helper_label;

    bool operator==(const SettingFieldDto&) const = default;
    QUORVALE_JSON_CODEC(SettingFieldDto);

    static constexpr auto json_record() {
        using R = SettingFieldDto;
        constexpr Rule kNullable = or_default | null_if_absent;
        return record("SettingFieldDto",
                      field("key", &R::key),
                      field("title", &R::title),
                      field("description", &R::description, or_default),
                      field("type", &R::type),
                      field("widget", &R::widget),
                      field("options", &R::options, or_default),
                      field("default", &R::default_value, kNullable),
                      field("required", &R::required, or_default),
                      field("min", &R::min, kNullable),
                      field("max", &R::max, kNullable),
                      field("pattern", &R::pattern, kNullable),
                      field("helperScript", &R::helper_script, kNullable),
                      field("helperLabel", &R::helper_label, kNullable));
    }
};

// The desktop window of a plugin view. The size is the plugin's wish, held as 32-bit numbers;
// a size that did not fit (an infinity) is written as null.
struct PluginDesktopEntryDto {
    std::string entry;
    std::optional<float> width;
    std::optional<float> height;
    std::vector<std::string> network_hosts;

    bool operator==(const PluginDesktopEntryDto&) const = default;
    QUORVALE_JSON_CODEC(PluginDesktopEntryDto);

    static constexpr auto json_record() {
        using R = PluginDesktopEntryDto;
        constexpr Rule kNullable = or_default | null_if_absent;
        return record("PluginDesktopEntryDto",
                      field("entry", &R::entry),
                      field("width", &R::width, kNullable),
                      field("height", &R::height, kNullable),
                      field("networkHosts", &R::network_hosts, or_default));
    }
};

struct PluginViewDeclDto {
    std::string id;
    std::string title;
    std::string location;  // where a client places the view; no fixed value set
    bool portable = false;
    std::optional<PluginDesktopEntryDto> desktop;
    std::optional<std::string> icon_svg;

    bool operator==(const PluginViewDeclDto&) const = default;
    QUORVALE_JSON_CODEC(PluginViewDeclDto);

    static constexpr auto json_record() {
        using R = PluginViewDeclDto;
        return record("PluginViewDeclDto",
                      field("id", &R::id),
                      field("title", &R::title),
                      field("location", &R::location),
                      field("portable", &R::portable, or_default),
                      field("desktop", &R::desktop, or_default),
                      field("iconSvg", &R::icon_svg, or_default));
    }
};

struct PluginCommandDeclDto {
    std::string id;
    std::string title;
    bool palette = false;
    bool task_menu = false;

    bool operator==(const PluginCommandDeclDto&) const = default;
    QUORVALE_JSON_CODEC(PluginCommandDeclDto);

    static constexpr auto json_record() {
        using R = PluginCommandDeclDto;
        return record("PluginCommandDeclDto",
                      field("id", &R::id),
                      field("title", &R::title),
                      field("palette", &R::palette, or_default),
                      field("taskMenu", &R::task_menu, or_default));
    }
};

struct PluginPageScriptDeclDto {
    std::string id;
    std::string title;
    std::vector<std::string> matches;  // page-address patterns
    std::string world;

    bool operator==(const PluginPageScriptDeclDto&) const = default;
    QUORVALE_JSON_CODEC(PluginPageScriptDeclDto);

    static constexpr auto json_record() {
        using R = PluginPageScriptDeclDto;
        return record("PluginPageScriptDeclDto",
                      field("id", &R::id),
                      field("title", &R::title),
                      field("matches", &R::matches),
                      field("world", &R::world));
    }
};

// What a plugin adds to its host; `{}` reads as the empty record, which a plugin without
// contributions carries.
struct PluginContributionsDto {
    std::vector<PluginViewDeclDto> views;
    std::vector<PluginCommandDeclDto> commands;
    bool sniff_rules = false;
    std::vector<PluginPageScriptDeclDto> page_scripts;

    bool operator==(const PluginContributionsDto&) const = default;
    QUORVALE_JSON_CODEC(PluginContributionsDto);

    static constexpr auto json_record() {
        using R = PluginContributionsDto;
        return record("PluginContributionsDto",
                      field("views", &R::views, or_default),
                      field("commands", &R::commands, or_default),
                      field("sniffRules", &R::sniff_rules, or_default),
                      field("pageScripts", &R::page_scripts, or_default));
    }
};

// The text of `loadStatus` that means loaded, compared byte for byte.
inline constexpr std::string_view kPluginLoaded = "Loaded";

// One installed plugin. Only `packageDir` is ever left out (while absent).
struct PluginDto {
    std::string identity;
    std::string name;
    std::string version;
    std::string description;
    std::string homepage;
    bool enabled = false;
    bool dev_mode = false;
    std::string disabled_reason;
    std::vector<SettingFieldDto> settings;
    std::map<std::string, std::string> settings_values;
    std::vector<std::string> permissions;
    bool auth_supported = false;
    std::vector<std::string> subscription_provider_ids;
    std::vector<std::string> resolver_urls;
    std::string load_status{kPluginLoaded};
    std::string load_error;
    PluginContributionsDto contributions;
    std::string risk{"standard"};
    std::vector<std::string> consent_pending;
    std::vector<std::string> consent_pending_hosts;
    std::vector<std::string> network_hosts;
    std::optional<std::string> package_dir;
    std::uint64_t package_revision = 0;

    bool loaded() const noexcept { return load_status == kPluginLoaded; }

    bool operator==(const PluginDto&) const = default;
    QUORVALE_JSON_CODEC(PluginDto);
    // Appends the records to an array being written, a comma before each unless it is the
    // array's first element.
    static void write_json_items(std::string& out, const std::vector<PluginDto>& list);

    static constexpr auto json_record() {
        using R = PluginDto;
        return record("PluginDto",
                      field("identity", &R::identity),
                      field("name", &R::name),
                      field("version", &R::version),
                      field("description", &R::description, or_default),
                      field("homepage", &R::homepage, or_default),
                      field("enabled", &R::enabled),
                      field("devMode", &R::dev_mode),
                      field("disabledReason", &R::disabled_reason),
                      field("settings", &R::settings),
                      field("settingsValues", &R::settings_values),
                      field("permissions", &R::permissions, or_default),
                      field("authSupported", &R::auth_supported, or_default),
                      field("subscriptionProviderIds", &R::subscription_provider_ids, or_default),
                      field("resolverUrls", &R::resolver_urls, or_default),
                      field("loadStatus", &R::load_status, or_default),
                      field("loadError", &R::load_error, or_default),
                      field("contributions", &R::contributions, or_default),
                      field("risk", &R::risk, or_default),
                      field("consentPending", &R::consent_pending, or_default),
                      field("consentPendingHosts", &R::consent_pending_hosts, or_default),
                      field("networkHosts", &R::network_hosts, or_default),
                      field("packageDir", &R::package_dir, or_default),
                      field("packageRevision", &R::package_revision, or_default));
    }
};

// One package the plugin market offers. Every member is always written.
struct MarketEntryDto {
    std::string plugin_id;
    std::string version;
    std::uint64_t sequence = 0;
    std::string content_hash;
    std::string min_app_version;
    std::string name;
    std::string description;
    std::string author;
    std::string homepage;
    std::vector<std::string> mirrors;
    std::string publish_time;
    std::string yanked;  // empty while offered; otherwise why the publisher withdrew it
    std::vector<std::string> tags;
    std::vector<std::string> permissions;
    std::vector<std::string> network_hosts;

    bool operator==(const MarketEntryDto&) const = default;
    QUORVALE_JSON_CODEC(MarketEntryDto);

    static constexpr auto json_record() {
        using R = MarketEntryDto;
        return record("MarketEntryDto",
                      field("pluginId", &R::plugin_id),
                      field("version", &R::version),
                      field("sequence", &R::sequence),
                      field("contentHash", &R::content_hash),
                      field("minAppVersion", &R::min_app_version, or_default),
                      field("name", &R::name, or_default),
                      field("description", &R::description, or_default),
                      field("author", &R::author, or_default),
                      field("homepage", &R::homepage, or_default),
                      field("mirrors", &R::mirrors, or_default),
                      field("publishTime", &R::publish_time, or_default),
                      field("yanked", &R::yanked, or_default),
                      field("tags", &R::tags, or_default),
                      field("permissions", &R::permissions, or_default),
                      field("networkHosts", &R::network_hosts, or_default));
    }
};

}  // namespace quorvale::protocol
