// engine_config.cpp: the configuration with revisions, site logins, plugin views, migration exports.
#include "vezazazoz/engine.hpp"

#include "vezazazoz/engine_support.hpp"
#include "vezazazoz/plugins.hpp"

namespace quorvale::vezazazoz {

using protocol::RpcErrorCode;
namespace status = protocol::task_status;

// Keeps the daemon's settings, site logins and migration exports in memory, and opens plugin
// views. Each method locks mutex_ for its whole body and answers with JSON or an error object. Two
// parts work by revision: patch_config accepts a change only against the current config_revision_,
// and migration_ack drops an export only when the caller names the revision it carries. Changes to
// the settings and newly opened views are also emitted as daemon events, while login and migration
// calls emit nothing.
CallResult Engine::patch_config(std::uint64_t expected_revision, const std::map<std::string, std::string>& values) {
    Lock lock(mutex_);
    if (scenario_.config_conflicts.fire()) {
        // Another writer got in first; the caller learns the new revision only from the refusal.
        ++config_revision_;
        // The refusal carries the revision after the increment, so a caller that retries with it
        // passes the check below unless another change comes between.
        auto error = domain_error(RpcErrorCode::conflict, "the configuration was changed by another writer",
                                  "expectedRevision");
        error.data->revision = config_revision_;
        return Err(std::move(error));
    }
    // Optimistic locking: if the revision is 7, a patch sent with 7 is applied and makes it 8. A
    // second patch still sent with 7 is refused, and the error carries 8.
    if (expected_revision != config_revision_) {
        auto error = domain_error(RpcErrorCode::conflict,
                                  "the configuration has changed since revision " + std::to_string(expected_revision),
                                  "expectedRevision");
        error.data->revision = config_revision_;
        return Err(std::move(error));
    }
    // The patch is merged: names it leaves out keep their values, and no name can be removed this
    // way. An empty map still raises the revision and emits the event.
    for (const auto& [name, value] : values) config_values_[name] = value;
    ++config_revision_;
    // Taken after the increment and before the emit, so the event and the answer show the same
    // state.
    auto current = config_value();
    emit(lock, daemon_event("configChanged", current));
    return current;
}

// Stores one login per site; saving again replaces both user and password. The answer echoes site
// and user but leaves the password out.
json::value Engine::save_site_auth(const std::string& site, const std::string& user, const std::string& password) {
    std::lock_guard lock(mutex_);
    site_logins_[site] = {user, password};
    json::object entry;
    entry.emplace("site", site);
    entry.emplace("user", user);
    return entry;
}

json::value Engine::open_plugin_view(const std::string& identity, const std::string& view_id) {
    Lock lock(mutex_);
    // The counter is shared by all views, so opening the same view twice gives two sessions. With
    // the counter at 4, identity "p" and view "main" give "p/main/5".
    const std::string session = identity + "/" + view_id + "/" + std::to_string(++view_sessions_);
    json::object root;
    root.emplace("id", "root");
    root.emplace("k", "stack");
    json::object replace;
    replace.emplace("op", "replace");
    replace.emplace("id", "root");
    replace.emplace("node", std::move(root));
    json::object row;
    row.emplace("id", "r1");
    json::object rows;
    rows.emplace("id", "table");
    rows.emplace("upsert", json::array{std::move(row)});
    rows.emplace("op", "rows");
    json::object frame;
    frame.emplace("session", session);
    frame.emplace("seq", 1);
    // Operations are listed in order: the root node is replaced first, then the row is upserted.
    frame.emplace("ops", json::array{std::move(replace), std::move(rows)});
    // The first frame is emitted before the session id is returned, so a listener can see a
    // session its opener has not yet been told about.
    emit(lock, daemon_event("pluginViewFrame", std::move(frame)));
    json::object result;
    result.emplace("session", session);
    return result;
}

json::value Engine::list_site_auth() {
    std::lock_guard lock(mutex_);
    json::array list;
    for (const auto& [site, login] : site_logins_) {
        json::object entry;
        entry.emplace("site", site);
        entry.emplace("user", login.first);
        list.push_back(std::move(entry));
    }
    return list;
}

// Reading does not use up the export: the answer is a copy, and repeated calls give the same one
// until migration_ack clears it.
CallResult Engine::migration_export(MigrationKind kind) {
    std::lock_guard lock(mutex_);
    const auto& offered = kind == MigrationKind::gateway ? gateway_export_ : link_export_;
    if (!offered) return Err(domain_error(RpcErrorCode::not_found, "nothing to export"));
    return *offered;
}

CallResult Engine::migration_ack(MigrationKind kind, std::uint64_t revision) {
    std::lock_guard lock(mutex_);
    auto& offered = kind == MigrationKind::gateway ? gateway_export_ : link_export_;
    if (!offered) return Err(domain_error(RpcErrorCode::not_found, "nothing to acknowledge"));
    const auto* current = offered->as_object().if_contains("revision");
    // An export with no revision, or one that does not convert to an unsigned 64-bit number,
    // counts as revision 0 and is acknowledged with 0.
    std::uint64_t offered_revision = 0;
    if (current) {
        boost::system::error_code ec;
        const auto number = current->to_number<std::uint64_t>(ec);
        if (!ec) offered_revision = number;
    }
    if (revision != offered_revision) {
        auto error = domain_error(RpcErrorCode::conflict, "the export has another revision", "revision");
        error.data->revision = offered_revision;
        return Err(std::move(error));
    }
    // Only the matching revision gets here. For an export at revision 3, an acknowledgement of 2
    // is a conflict carrying 3; 3 clears it, and a repeat then gets not_found.
    offered.reset();
    return empty_object();
}

CallResult Engine::get_site_auth(const std::string& site) {
    std::lock_guard lock(mutex_);
    const auto found = site_logins_.find(site);
    // An unknown site is a successful null here, whereas delete_site_auth reports it as not_found.
    if (found == site_logins_.end()) return json::value(nullptr);
    json::object entry;
    entry.emplace("site", site);
    entry.emplace("user", found->second.first);
    entry.emplace("pass", found->second.second);
    return json::value(std::move(entry));
}

CallResult Engine::delete_site_auth(const std::string& site) {
    std::lock_guard lock(mutex_);
    if (site_logins_.erase(site) == 0) return Err(domain_error(RpcErrorCode::not_found, "no login for " + site, "site"));
    return empty_object();
}

}  // namespace quorvale::vezazazoz
