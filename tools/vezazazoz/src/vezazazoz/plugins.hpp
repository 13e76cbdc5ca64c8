// plugins.hpp: the stand-in daemon's installed plugins. A package is a JSON object naming the
// plugin: {"identity", "name", "version", "missingComponents"}; nothing in it is ever run.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "protocol/plugin.hpp"
#include "vezazazoz/engine.hpp"

namespace quorvale::vezazazoz {

class PluginStore {
public:
    // Installs (or replaces) the plugin a package describes; the result is {identity,
    // missingComponents}. A package that is not such an object is refused as invalid.
    CallResult install(std::string_view package, bool dev_mode);
    json::value list() const;
    bool installed(std::string_view identity) const;
    bool enabled(std::string_view identity) const;
    CallResult set_enabled(std::string_view identity, bool enabled);
    CallResult uninstall(std::string_view identity);
    CallResult update_settings(std::string_view identity, const json::object& entries);
    // One authorisation step of a plugin that knows the site: always done at once.
    CallResult auth(std::string_view identity, std::string_view session_id);

private:
    mutable std::mutex mutex_;
    std::map<std::string, protocol::PluginDto, std::less<>> plugins_;
    std::uint64_t auth_sessions_ = 0;
};

}  // namespace quorvale::vezazazoz
