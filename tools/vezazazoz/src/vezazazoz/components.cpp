// components.cpp: the stand-in daemon's managed components.
#include "vezazazoz/components.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace quorvale::vezazazoz {

namespace json = boost::json;
using protocol::RpcErrorCode;

namespace {

struct Offered {
    std::string_view name;
    std::array<std::string_view, 3> versions;  // newest first
};

// The order within each row matters: install() and fix() take the first version as their default.
constexpr std::array<Offered, 2> kOffered = {{
    {"ffmpeg", {"7.1", "7.0", "6.1"}},
    {"yt-dlp", {"2025.01.15", "2024.12.23", "2024.11.18"}},
}};

// The pointer leads into a constant table, so it stays valid for the whole process and needs no
// lock. Names must match exactly.
const Offered* offered(std::string_view name) {
    const auto found = std::find_if(kOffered.begin(), kOffered.end(), [&](const Offered& o) { return o.name == name; });
    return found == kOffered.end() ? nullptr : &*found;
}

protocol::RpcErrorObject unknown_component(std::string_view name) {
    return domain_error(RpcErrorCode::not_found, "no component " + std::string(name), "name");
}

}  // namespace

CallResult ComponentStore::list_versions(std::string_view name) const {
    const Offered* component = offered(name);
    if (component == nullptr) return Err(unknown_component(name));
    json::array versions;
    for (auto version : component->versions) versions.emplace_back(version);
    return json::value(std::move(versions));
}

CallResult ComponentStore::install(std::string_view name, std::string_view version) {
    const Offered* component = offered(name);
    if (component == nullptr) return Err(unknown_component(name));
    // An empty version picks the front of the row, so "ffmpeg" with "" becomes "7.1".
    std::string chosen(version.empty() ? component->versions.front() : version);
    // Checked before the map is touched, so a refused version leaves the installed one as it was.
    if (std::find(component->versions.begin(), component->versions.end(), chosen) == component->versions.end()) {
        return Err(domain_error(RpcErrorCode::not_found, "no version " + chosen + " of " + std::string(name), "version"));
    }
    std::lock_guard lock(mutex_);
    // Overwrites whatever was there, so installing "6.1" over "7.1" is a plain downgrade.
    installed_[std::string(name)] = std::move(chosen);
    return entry(std::string(name));
}

CallResult ComponentStore::fix(std::string_view name) {
    const Offered* component = offered(name);
    if (component == nullptr) return Err(unknown_component(name));
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing entry alone: an installed "7.0" stays "7.0", and only a
    // missing component gets the newest version.
    installed_.try_emplace(std::string(name), component->versions.front());
    return entry(std::string(name));
}

json::array ComponentStore::probe() const {
    std::lock_guard lock(mutex_);
    json::array entries;
    // One lock covers the whole list, so it shows a single moment.
    for (const auto& [name, version] : installed_) entries.push_back(entry(name));
    return entries;
}

// The caller must hold mutex_, which is not recursive, so this must not lock it again. The name
// must be installed, or at() throws. The path is only composed here; no file is created or looked
// for.
json::value ComponentStore::entry(const std::string& name) const {
    json::object probe;
    probe.emplace("name", name);
    probe.emplace("path", (data_dir_ / "components" / name).string());
    probe.emplace("output", name + " " + installed_.at(name));
    probe.emplace("error", "");
    probe.emplace("permissionDenied", false);
    probe.emplace("managed", true);
    return probe;
}

}  // namespace quorvale::vezazazoz
