// components.hpp: the outside tools the stand-in daemon manages, in memory. Installing one only
// records its version; nothing is fetched or run. Installed components show in the diagnostics probe.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include "vezazazoz/engine.hpp"

namespace quorvale::vezazazoz {

class ComponentStore {
public:
    explicit ComponentStore(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

    // The versions offered for `name`, newest first; notFound for a component not managed here.
    CallResult list_versions(std::string_view name) const;
    // Installs `version` (the newest when empty): the component's probe entry.
    CallResult install(std::string_view name, std::string_view version);
    // Reinstalls the installed version (the newest when none): the component's probe entry.
    CallResult fix(std::string_view name);
    // The probe entries of the installed components, by name.
    boost::json::array probe() const;

private:
    boost::json::value entry(const std::string& name) const;

    std::filesystem::path data_dir_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> installed_;  // name -> version
};

}  // namespace quorvale::vezazazoz
