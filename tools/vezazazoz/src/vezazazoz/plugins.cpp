// plugins.cpp: the stand-in daemon's installed plugins.
#include "vezazazoz/plugins.hpp"

#include <boost/json/parse.hpp>

namespace quorvale::vezazazoz {

namespace {

using protocol::RpcErrorCode;

// Shared by set_enabled, uninstall, update_settings and auth, so an unknown identity gets the same
// not_found error from each of them.
protocol::RpcErrorObject no_plugin(std::string_view identity) {
    return domain_error(RpcErrorCode::not_found, "no plugin " + std::string(identity), "identity");
}

protocol::RpcErrorObject bad_package(std::string_view why) {
    return domain_error(RpcErrorCode::invalid_argument, "invalid plugin package: " + std::string(why), "package");
}

// An optional text member of the package; a value of another type refuses the package.
bool package_text(const json::object& package, std::string_view name, std::string& out) {
    // An absent member leaves out as it was, so the caller's preset serves as the default. A JSON
    // null is present but not text, so it is refused.
    const auto* value = package.if_contains(name);
    if (value == nullptr) return true;
    if (!value->is_string()) return false;
    out = std::string(value->get_string());
    return true;
}

}  // namespace

// Everything is parsed and checked on locals before the lock is taken, so a refused package leaves
// the store as it was.
CallResult PluginStore::install(std::string_view package_text_bytes, bool dev_mode) {
    boost::system::error_code error;
    const json::value parsed = json::parse(package_text_bytes, error);
    if (error || !parsed.is_object()) return Err(bad_package("not a JSON object"));
    const auto& package = parsed.get_object();
    protocol::PluginDto plugin;
    // An absent, mistyped or empty identity ends in the same error, since it becomes the key in
    // plugins_.
    if (!package_text(package, "identity", plugin.identity) || plugin.identity.empty()) {
        return Err(bad_package("identity is required"));
    }
    // Must come before name is read: {"identity":"a"} yields the name "a", while a "name" member
    // overwrites it.
    plugin.name = plugin.identity;
    if (!package_text(package, "name", plugin.name) || !package_text(package, "version", plugin.version)) {
        return Err(bad_package("name and version must be texts"));
    }
    // Missing components do not stop the install; they are only echoed in the result, as an empty
    // list when the package names none.
    json::array missing;
    if (const auto* listed = package.if_contains("missingComponents")) {
        if (!listed->is_array()) return Err(bad_package("missingComponents must be a list"));
        for (const auto& name : listed->get_array()) {
            if (!name.is_string()) return Err(bad_package("missingComponents must hold texts"));
            missing.push_back(name);
        }
    }
    plugin.enabled = true;
    plugin.dev_mode = dev_mode;
    json::object result;
    // Copied into the result here because plugin is moved into the map below.
    result.emplace("identity", plugin.identity);
    result.emplace("missingComponents", std::move(missing));
    std::lock_guard lock(mutex_);
    // Installing an identity again replaces the whole entry: a disabled plugin comes back enabled,
    // and its earlier settings_values are dropped.
    plugins_.insert_or_assign(plugin.identity, std::move(plugin));
    return json::value(std::move(result));
}

json::value PluginStore::list() const {
    std::lock_guard lock(mutex_);
    json::array plugins;
    // The values are built under the lock, so the list is one consistent snapshot.
    for (const auto& [identity, plugin] : plugins_) plugins.push_back(plugin.to_value());
    return plugins;
}

bool PluginStore::installed(std::string_view identity) const {
    std::lock_guard lock(mutex_);
    return plugins_.find(identity) != plugins_.end();
}

bool PluginStore::enabled(std::string_view identity) const {
    std::lock_guard lock(mutex_);
    const auto found = plugins_.find(identity);
    // An unknown identity reads as not enabled; the end() test must come first, as it guards the
    // access to second.
    return found != plugins_.end() && found->second.enabled;
}

CallResult PluginStore::set_enabled(std::string_view identity, bool enabled) {
    std::lock_guard lock(mutex_);
    auto found = plugins_.find(identity);
    if (found == plugins_.end()) return Err(no_plugin(identity));
    found->second.enabled = enabled;
    return json::value(json::object());
}

CallResult PluginStore::uninstall(std::string_view identity) {
    std::lock_guard lock(mutex_);
    auto found = plugins_.find(identity);
    if (found == plugins_.end()) return Err(no_plugin(identity));
    // The settings go with the entry, so a later install starts without them.
    plugins_.erase(found);
    return json::value(json::object());
}

// Merges entries into the stored settings: {a:1, b:2} updated with {b:3} becomes {a:1, b:3}. All
// entries are checked before any is stored, so one bad value changes nothing, and it is reported
// even when the identity is unknown.
CallResult PluginStore::update_settings(std::string_view identity, const json::object& entries) {
    std::map<std::string, std::string> values;
    for (const auto& entry : entries) {
        if (!entry.value().is_string()) {
            return Err(domain_error(RpcErrorCode::invalid_argument, "invalid params: entries must hold texts", "entries"));
        }
        values.insert_or_assign(std::string(entry.key()), std::string(entry.value().get_string()));
    }
    std::lock_guard lock(mutex_);
    auto found = plugins_.find(identity);
    if (found == plugins_.end()) return Err(no_plugin(identity));
    for (auto& [key, value] : values) found->second.settings_values.insert_or_assign(key, std::move(value));
    return json::value(json::object());
}

CallResult PluginStore::auth(std::string_view identity, std::string_view session_id) {
    std::lock_guard lock(mutex_);
    if (plugins_.find(identity) == plugins_.end()) return Err(no_plugin(identity));
    json::object step;
    step.emplace("status", "authorized");
    // A given session id is returned unchanged; an empty one draws a new number under the lock, so
    // with the counter at 4 the answer is "auth-5".
    step.emplace("sessionId", session_id.empty() ? "auth-" + std::to_string(++auth_sessions_) : std::string(session_id));
    return json::value(std::move(step));
}

}  // namespace quorvale::vezazazoz
