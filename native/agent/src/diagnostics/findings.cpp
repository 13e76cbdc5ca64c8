// findings.cpp: the texts, levels, hints and repair offers of the doctor's findings.
#include "diagnostics/findings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "log_export/log_export.hpp"
#include "protocol/categories.hpp"
#include "protocol/daemon_config.hpp"

namespace quorvale::agent::diagnostics {

namespace fs = std::filesystem;
namespace json = boost::json;
using protocol::DoctorRepair;

namespace {

DoctorRepair repair_of(std::string action, std::string target = {}) { return DoctorRepair{std::move(action), std::move(target)}; }

// The switch names each role and has no default label, so a compiler that checks enum switches can
// point at a new role left out here. A value outside the named roles falls through to the last
// return and is reported under "save_dir".
std::string_view storage_id(protocol::DirectoryRole role) {
    switch (role) {
        case protocol::DirectoryRole::default_save_dir: return "save_dir";
        case protocol::DirectoryRole::queue: return "queue_save_dir";
        case protocol::DirectoryRole::rss: return "rss_save_dir";
        case protocol::DirectoryRole::category: return "category_save_dir";
        case protocol::DirectoryRole::data_dir: return "data_dir";
    }
    return "save_dir";
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

// The strings and the repair are taken by value and moved into the result, so a caller that moves
// an argument in must not read it afterwards. The positions matter: a check with a repair but no
// hint has to pass an empty hint first.
DoctorCheck make_check(std::string id, std::string target, DoctorLevel level, std::string detail, std::string hint,
                       std::optional<DoctorRepair> repair) {
    return DoctorCheck{std::move(id), std::move(target), level, std::move(detail), std::move(hint), std::move(repair)};
}

// Units step by 1024: 1536 bytes divide once to 1.5 and print as "1.5 KB". Rounding happens after
// the unit is chosen, so 1048575 bytes stay in KB and print as "1024.0 KB".
std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // The second condition keeps the index inside the table. TB is the last unit, so larger values
    // just grow: 2048 TB prints as "2048.0 TB".
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// ---- Storage and components ----

DoctorCheck storage_check(const protocol::StorageProbeDto& probe, bool desktop) {
    std::string detail = probe.path;
    // A missing directory is not an error by itself. Without a failure the text says it will be
    // created on first download, and the probed directory is named because the result was measured
    // there and not at the configured path.
    if (!probe.exists && !probe.probed_dir.empty()) {
        detail += fmt::format("\n{}; probed {}",
                              probe.failure ? "does not exist" : "not created yet (created on first download)",
                              probe.probed_dir);
    }
    // The test is for presence, not for a non-zero value, so a full disk with 0 bytes left still
    // gets its "0 B" line.
    if (probe.available_bytes) detail += "\nfree space: " + size_text(*probe.available_bytes);
    if (probe.failure) {
        detail += '\n';
        if (!probe.failed_step.empty()) detail += probe.failed_step + " failed: ";
        detail += probe.error;
    }
    std::string id(storage_id(probe.role));
    if (!probe.failure) {
        // Free space lowers the level to a warning when the probe itself succeeded and reported a
        // number below the limit. An unknown amount counts as ok, and exactly kLowDiskBytes is
        // still enough.
        if (probe.available_bytes && *probe.available_bytes < kLowDiskBytes) {
            return make_check(std::move(id), probe.label, DoctorLevel::warn, std::move(detail), "low_disk_space");
        }
        return make_check(std::move(id), probe.label, DoctorLevel::ok, std::move(detail));
    }
    std::string hint;
    std::optional<DoctorRepair> repair;
    using protocol::StorageProblem;
    // The failure holds a value here because the branch above returns when there is none; moving
    // that return would make this dereference invalid.
    switch (*probe.failure) {
        case StorageProblem::permission_denied:
            // The system error number picks the repair. Error 1 offers the settings pane, error 13
            // offers the access fix on the probed path, and any other number gets the hint
            // "dir_permission" with no repair. Both repairs also need the desktop session, so
            // without it the hint stands alone.
            if (probe.os_error == 1) {
                hint = "dir_permission_macos";
                if (desktop) repair = repair_of("open_settings", "files_and_folders");
            } else {
                hint = "dir_permission";
                if (probe.os_error == 13 && desktop) repair = repair_of("fix_dir_access", probe.path);
            }
            break;
        case StorageProblem::read_only: hint = "dir_read_only"; break;
        case StorageProblem::no_space: hint = "low_disk_space"; break;
        case StorageProblem::missing: hint = "dir_missing"; break;
        case StorageProblem::not_directory: hint = "check_disk"; break;
        case StorageProblem::timeout: hint = "dir_timeout"; break;
        case StorageProblem::other: hint = "check_disk"; break;
    }
    return make_check(std::move(id), probe.label, DoctorLevel::error, std::move(detail), std::move(hint), std::move(repair));
}

DoctorCheck component_check(const protocol::ComponentProbeDto& component) {
    // An empty error text is what marks a component as working; the permission flag is not looked
    // at in that case.
    if (component.error.empty()) {
        return make_check("component", component.name, DoctorLevel::ok, fmt::format("{} → {}", component.path, component.output));
    }
    std::string detail = fmt::format("{} — {}", component.path, component.error);
    // This narrower case must come before the plain permission case below, which would otherwise
    // catch it and drop the repair. The repair is offered just for managed components; others get
    // the hint "component_blocked".
    if (component.permission_denied && component.managed) {
        return make_check("component", component.name, DoctorLevel::error, std::move(detail), "component_blocked_fixable",
                          repair_of("fix_component", component.name));
    }
    if (component.permission_denied) {
        return make_check("component", component.name, DoctorLevel::error, std::move(detail), "component_blocked");
    }
    return make_check("component", component.name, DoctorLevel::error, std::move(detail), "component_broken");
}

DoctorCheck permission_probe_check(std::string_view error) {
    return make_check("permission_probe", {}, DoctorLevel::error, fmt::format("permission probe failed: {}", error),
                      "permission_probe_failed");
}

// ---- Disk sleep ----

std::optional<DiskSleepInputs> disk_sleep_inputs(const protocol::AgentSnapshot& tables) {
    // Without a connection to the engine there is no answer at all, rather than inputs with zero
    // counts, which disk_sleep_check would report as a quiet disk.
    if (!tables.daemon_connected) return std::nullopt;
    DiskSleepInputs inputs;
    const auto& values = tables.daemon.config.values;
    const auto found = values.find("idle_file_scan");
    // A missing key takes the protocol's default for this setting, not false, so the finding
    // follows the default if that ever changes.
    std::string scan = found != values.end() ? found->second : std::string(protocol::daemon_config::field_default("idle_file_scan"));
    scan = text::to_ascii_lower(text::trim_white_space(scan));
    // The text was trimmed and lowered above, so " TRUE " turns the scan on. Any other spelling,
    // such as "yes" or "on", counts as off.
    inputs.idle_file_scan = scan == "1" || scan == "true";
    inputs.seeding_tasks = static_cast<std::size_t>(std::count_if(
        tables.daemon.tasks.begin(), tables.daemon.tasks.end(), [](const auto& task) { return task.seeding_status == 1; }));
    for (const auto& source : tables.daemon.rss_sources) {
        if (!source.enabled) continue;
        // An interval below 1 counts as 30 minutes. Sources with 0 and 45 therefore compare as 30
        // and 45, and the shortest becomes 30.
        const std::int32_t interval = source.interval_minutes < 1 ? 30 : source.interval_minutes;
        // The first enabled source sets the value outright, since there is nothing yet to compare
        // with. The counter must be raised after this line, because its being 0 is what marks the
        // first source.
        inputs.shortest_interval = inputs.enabled_rss == 0 ? interval : std::min(inputs.shortest_interval, interval);
        ++inputs.enabled_rss;
    }
    return inputs;
}

// Each blocker adds one phrase, so two seeding tasks with the idle scan on give "seeding tasks: 2;
// idle file scan: on". Blockers make the level info and not warn: they are ordinary use and no
// repair is offered.
DoctorCheck disk_sleep_check(const DiskSleepInputs& inputs) {
    std::vector<std::string> blockers;
    if (inputs.seeding_tasks > 0) blockers.push_back(fmt::format("seeding tasks: {}", inputs.seeding_tasks));
    if (inputs.enabled_rss > 0) {
        blockers.push_back(
            fmt::format("enabled RSS sources: {} (shortest interval {} min)", inputs.enabled_rss, inputs.shortest_interval));
    }
    if (inputs.idle_file_scan) blockers.emplace_back("idle file scan: on");
    if (blockers.empty()) {
        return make_check("disk_sleep", {}, DoctorLevel::ok,
                          "No seeding tasks, enabled RSS sources or idle file scan: the daemon does not touch the disk "
                          "while idle");
    }
    return make_check("disk_sleep", {}, DoctorLevel::info,
                      "Active while idle and may keep the disk awake — " + join(blockers, "; "), "disk_sleep_blockers");
}

// ---- Associations ----

std::vector<AssociationKind> turned_off_associations(const std::map<std::string, json::value>& preferences) {
    static constexpr std::pair<std::string_view, AssociationKind> kKeys[] = {
        {"torrent_assoc_user_disabled", AssociationKind::torrent},
        {"magnet_assoc_user_disabled", AssociationKind::magnet},
        {"ed2k_assoc_user_disabled", AssociationKind::ed2k},
    };
    std::vector<AssociationKind> off;
    for (const auto& [key, kind] : kKeys) {
        const auto found = preferences.find(std::string(key));
        // An association is off only if its key holds the boolean true. A missing key or a value
        // of another type, such as the string "true", leaves it on. is_bool has to be tested
        // first, because get_bool requires a value that holds a bool.
        if (found != preferences.end() && found->second.is_bool() && found->second.get_bool()) off.push_back(kind);
    }
    return off;
}

// association_checks passes the current registration as the last argument. An association that is
// off but still registered is worth an info line, because the system goes on sending those opens
// here; off and unregistered is simply ok.
DoctorCheck association_off_check(std::string id, std::string target, bool still_reaches_us) {
    if (still_reaches_us) {
        return make_check(std::move(id), std::move(target), DoctorLevel::info,
                          "turned off in settings; no other handler installed, Quorvale ignores these opens",
                          "association_off");
    }
    return make_check(std::move(id), std::move(target), DoctorLevel::ok, "turned off in settings");
}

std::vector<DoctorCheck> association_checks(const ports::PlatformIntegrationStatus& status,
                                            const std::vector<AssociationKind>& turned_off) {
    const auto is_off = [&](AssociationKind kind) {
        return std::find(turned_off.begin(), turned_off.end(), kind) != turned_off.end();
    };
    // A scheme without a kind has no switch in the settings. That applies to "quorvale", so it
    // can't be reported as turned off, and its missing registration weighs more below.
    struct Scheme {
        std::string_view name;
        bool registered;
        std::optional<AssociationKind> kind;
    };
    const Scheme schemes[] = {{"quorvale", status.url_protocols.quorvale, std::nullopt},
                              {"magnet", status.url_protocols.magnet, AssociationKind::magnet},
                              {"ed2k", status.url_protocols.ed2k, AssociationKind::ed2k}};
    std::vector<DoctorCheck> checks;
    for (const auto& scheme : schemes) {
        std::string target(scheme.name);
        // The order of these branches decides the result. Platform support comes first, then the
        // user's choice, then the registration: a magnet scheme that is registered but turned off
        // must reach association_off_check and not be called ok.
        if (!status.url_protocol_supported) {
            checks.push_back(make_check("url_protocol", std::move(target), DoctorLevel::info, "not supported on this platform"));
        } else if (scheme.kind && is_off(*scheme.kind)) {
            checks.push_back(association_off_check("url_protocol", std::move(target), scheme.registered));
        } else if (scheme.registered) {
            checks.push_back(make_check("url_protocol", std::move(target), DoctorLevel::ok, "registered for this build"));
        } else {
            const DoctorLevel level = scheme.kind ? DoctorLevel::info : DoctorLevel::warn;
            // The target is copied here, unlike in the branches above, because it is used twice in
            // one call. The order in which arguments are evaluated is not fixed, so moving it
            // could leave the repair with an empty target.
            checks.push_back(make_check("url_protocol", target, level, "not registered", "enable_protocol",
                                        repair_of("register", target)));
        }
    }
    // The .torrent file type follows the same order as the schemes. The check's own target stays
    // empty, while the repair still needs "torrent" to know what to register.
    if (!status.file_association_supported) {
        checks.push_back(make_check("torrent_association", {}, DoctorLevel::info, "not supported on this platform"));
    } else if (is_off(AssociationKind::torrent)) {
        checks.push_back(association_off_check("torrent_association", {}, status.torrent_associated));
    } else if (status.torrent_associated) {
        checks.push_back(make_check("torrent_association", {}, DoctorLevel::ok, ".torrent opens with Quorvale"));
    } else {
        checks.push_back(make_check("torrent_association", {}, DoctorLevel::info, ".torrent not associated", "enable_protocol",
                                    repair_of("register", "torrent")));
    }
    return checks;
}

// ---- Browser bridge ----

bool is_firefox_family(std::string_view browser) {
    // Names are matched by prefix and with case, so "Firefox Developer Edition" belongs to the
    // family and "firefox" does not. bridge_checks counts every browser that fails this test as
    // Chromium, so a new Firefox relative must be added here.
    return browser.starts_with("Firefox") || browser.starts_with("LibreWolf") || browser.starts_with("Zen") ||
           browser.starts_with("Mozilla");
}

std::vector<DoctorCheck> bridge_checks(const nmh::NmhInspection& inspection,
                                       const std::function<bool(const std::string&)>& exists) {
    std::vector<DoctorCheck> checks;
    // Both conditions are needed: an empty path without an error text also counts as no relay. The
    // result also decides further down whether the launcher is looked at.
    const bool relay_found = inspection.relay_error.empty() && !inspection.relay.empty();
    if (relay_found) {
        checks.push_back(make_check("nmh_binary", {}, DoctorLevel::ok, inspection.relay));
    } else {
        checks.push_back(make_check("nmh_binary", {}, DoctorLevel::error, inspection.relay_error, "reinstall_app"));
    }

    bool chromium_installed = false;
    bool firefox_installed = false;
    for (const auto& browser : inspection.browsers) {
        // Browsers that are not installed must not mark their family as present, or its manifest
        // would be demanded below. The conditional on the next line picks one of the two flags and
        // sets it, so one installed browser is enough for a family.
        if (!browser.installed) continue;
        (is_firefox_family(browser.browser) ? firefox_installed : chromium_installed) = true;
    }
    const auto family_line = [](bool installed, const std::string& manifest) {
        return installed ? manifest : std::string("(not installed)");
    };
    const std::string families = fmt::format("chromium: {}\nfirefox: {}",
                                             family_line(chromium_installed, inspection.chromium_manifest),
                                             family_line(firefox_installed, inspection.firefox_manifest));
    std::vector<std::string> missing;
    // The empty path is tested first, so exists is not asked about it.
    const auto is_missing = [&](const std::string& manifest) { return manifest.empty() || !exists(manifest); };
    if (chromium_installed && is_missing(inspection.chromium_manifest)) missing.emplace_back("chromium");
    if (firefox_installed && is_missing(inspection.firefox_manifest)) missing.emplace_back("firefox");
    // With no browser installed the missing list is empty too, so this case has to come before the
    // next one, which would report ok for manifests nobody has checked.
    if (!chromium_installed && !firefox_installed) {
        checks.push_back(make_check("nmh_manifest", {}, DoctorLevel::info, families));
    } else if (missing.empty()) {
        checks.push_back(make_check("nmh_manifest", {}, DoctorLevel::ok, families));
    } else {
        checks.push_back(make_check("nmh_manifest", {}, DoctorLevel::error,
                                    fmt::format("{}\nmissing: {}", families, join(missing, ", ")), "reregister_nmh",
                                    repair_of("reregister")));
    }

    // Without a relay there is no nmh_relay finding; the nmh_binary error above already covers it,
    // and the texts below need the relay's path.
    if (relay_found) {
        const std::string& launcher = inspection.launcher_script;
        switch (inspection.launcher_state) {
            case nmh::LauncherState::Current:
                checks.push_back(
                    make_check("nmh_relay", {}, DoctorLevel::ok, fmt::format("{} → {}", launcher, inspection.relay)));
                break;
            // A launcher that leads to another installation is info and not an error. Its repair
            // has its own action, so it is kept apart from the general "reregister" offered for
            // broken and missing launchers.
            case nmh::LauncherState::OtherInstall:
                checks.push_back(make_check(
                    "nmh_relay", {}, DoctorLevel::info,
                    fmt::format("{} → {} (another Quorvale installation)", launcher, inspection.launcher_target),
                    "nmh_other_install", repair_of("use_this_install")));
                break;
            case nmh::LauncherState::Broken:
                // Both forms are errors with the same hint and repair. They differ in the text:
                // with an empty target there is no path to show, so the line says that it could
                // not be resolved.
                if (inspection.launcher_target.empty()) {
                    checks.push_back(make_check("nmh_relay", {}, DoctorLevel::error,
                                                fmt::format("{} — cannot resolve relay path", launcher), "reregister_nmh",
                                                repair_of("reregister")));
                } else {
                    checks.push_back(make_check(
                        "nmh_relay", {}, DoctorLevel::error,
                        fmt::format("{} → {} (relay missing or not executable)", launcher, inspection.launcher_target),
                        "reregister_nmh", repair_of("reregister")));
                }
                break;
            case nmh::LauncherState::Missing:
                checks.push_back(make_check("nmh_relay", {}, DoctorLevel::error, fmt::format("{} — not registered", launcher),
                                            "reregister_nmh", repair_of("reregister")));
                break;
        }
    }

    // Here browsers that are not installed do get a line, at level info, so the report shows where
    // their manifest belongs. A single failing browser is an error here even when its family's
    // manifest was found above.
    for (const auto& browser : inspection.browsers) {
        if (!browser.installed) {
            checks.push_back(make_check("nmh_browser", browser.browser, DoctorLevel::info,
                                        fmt::format("{} (browser not installed)", browser.manifest)));
        } else if (browser.ok) {
            checks.push_back(make_check("nmh_browser", browser.browser, DoctorLevel::ok, browser.manifest));
        } else {
            checks.push_back(make_check("nmh_browser", browser.browser, DoctorLevel::error,
                                        fmt::format("{} — {}", browser.manifest, browser.problem), "reregister_nmh",
                                        repair_of("reregister")));
        }
    }

    if (!inspection.foreign_owned.empty()) {
        checks.push_back(make_check("nmh_ownership", {}, DoctorLevel::warn,
                                    "owned by another user:\n" + join(inspection.foreign_owned, "\n"), "nmh_foreign_owned",
                                    repair_of("reregister")));
    }
    return checks;
}

// ---- Desktop state ----

std::optional<DoctorCheck> elevated_run_check(const Result<uid_t, std::error_code>& new_file_owner) {
    // A failed lookup and an ordinary user both give no finding; only a known owner of 0, root,
    // does. ok() must be asked before value().
    if (!new_file_owner.ok() || new_file_owner.value() != 0) return std::nullopt;
    return make_check("elevated_run", {}, DoctorLevel::warn, "quorvale-agent is running as root", "running_elevated");
}

DoctorCheck autostart_check(platform::autostart::AutostartStatus status) {
    using platform::autostart::AutostartStatus;
    switch (status) {
        case AutostartStatus::Unsupported:
            return make_check("autostart", {}, DoctorLevel::info, "not supported by this installation");
        case AutostartStatus::Disabled: return make_check("autostart", {}, DoctorLevel::ok, "turned off in settings");
        case AutostartStatus::Enabled: return make_check("autostart", {}, DoctorLevel::ok, "enabled");
        case AutostartStatus::Blocked:
            return make_check("autostart", {}, DoctorLevel::warn,
                              "turned on in Quorvale but disabled by the system startup settings", "autostart_blocked",
                              repair_of("enable_autostart"));
    }
    // Reached only by a value outside the four named states, which is then reported like
    // Unsupported.
    return make_check("autostart", {}, DoctorLevel::info, "not supported by this installation");
}

DoctorCheck notifications_check(bool notify_on_complete,
                                const Result<platform::NotificationSettingsValues, std::string>& settings) {
    // The user's own setting is asked first, so an unreachable notification service is no warning
    // for someone who has turned download notifications off.
    if (!notify_on_complete) {
        return make_check("notifications", {}, DoctorLevel::ok, "download notifications are turned off in settings");
    }
    if (!settings.ok()) {
        return make_check("notifications", {}, DoctorLevel::warn, "no notification service: " + settings.error(),
                          "notifications_unavailable");
    }
    const auto& values = settings.value();
    const auto status = values.authorization_status;
    if (status == 1) {
        return make_check("notifications", {}, DoctorLevel::warn,
                          "Quorvale notifications are disabled in macOS System Settings", "notifications_blocked",
                          repair_of("open_settings", "notifications"));
    }
    if (status >= 2 && status <= 4) {
        // Both settings must be 1 for the warning. If only the banner setting is 1, delivery to
        // Notification Center remains, and the check is ok with "banner setting 1" in its text.
        if (values.alert_setting == 1 && values.notification_center_setting == 1) {
            return make_check("notifications", {}, DoctorLevel::warn,
                              "macOS banners and Notification Center delivery are disabled for Quorvale",
                              "notifications_blocked", repair_of("open_settings", "notifications"));
        }
        // Even the ok result carries a repair, the test notification, so the user can see for
        // themselves that one arrives. The empty argument before it holds the place of the hint.
        return make_check("notifications", {}, DoctorLevel::ok,
                          fmt::format("UserNotifications sender {}; banner setting {}", kNotificationSender,
                                      values.alert_setting),
                          {}, repair_of("test_notification"));
    }
    // The remaining statuses end here, 0 and anything above 4 included, so an unknown value is
    // reported as unverified and not as a failure.
    return make_check("notifications", {}, DoctorLevel::info,
                      "notification permission is not yet determined or cannot be verified", "notifications_unverified",
                      repair_of("test_notification"));
}

// ---- Engine ----

std::string describe_suffix(const json::value& description) {
    // These defaults stay wherever the description lacks a field or has another type, so the
    // suffix keeps its shape. A description that is not an object gives " (v?; tasks=0, queues=0,
    // configRevision=0)".
    std::string version = "?";
    std::uint64_t counts[3] = {0, 0, 0};
    if (const auto* object = description.if_object()) {
        if (const auto* service = object->if_contains("service"); service && service->is_object()) {
            if (const auto* text = service->get_object().if_contains("serviceVersion"); text && text->is_string()) {
                version = std::string(text->get_string());
            }
        }
        static constexpr std::string_view kCounts[] = {"tasks", "queues", "configRevision"};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto* value = object->if_contains(kCounts[i]);
            if (value == nullptr) continue;
            // Boost.JSON parses an integer as signed when it fits and as unsigned only beyond that
            // range, so both kinds must be read. Negative numbers and fractions leave the count at
            // 0.
            if (value->is_uint64()) counts[i] = value->get_uint64();
            if (value->is_int64() && value->get_int64() >= 0) counts[i] = static_cast<std::uint64_t>(value->get_int64());
        }
    }
    return fmt::format(" (v{}; tasks={}, queues={}, configRevision={})", version, counts[0], counts[1], counts[2]);
}

DoctorCheck daemon_startup_check(std::uint32_t quick_exits, const std::optional<std::string>& log) {
    // Below the limit the log is not looked at, even if one was passed.
    if (quick_exits < kCrashLoopExits) {
        return make_check("daemon_startup", {}, DoctorLevel::ok, "vezazazoz is not crash-looping");
    }
    std::string detail = fmt::format(
        "vezazazoz exited abnormally {} times in a row right after launch (local port unavailable or startup failure); "
        "see vezazazoz.stderr.log",
        quick_exits);
    if (log) {
        std::vector<std::string> lines;
        std::string_view rest = *log;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            // Trailing white space is cut, which also removes the \r of Windows line ends, while
            // leading indentation stays. Lines left empty are dropped, so the limit below counts
            // lines with text.
            const auto last = line.find_last_not_of(" \t\r\v\f");
            line = last == std::string_view::npos ? std::string_view{} : line.substr(0, last + 1);
            if (!line.empty()) lines.emplace_back(line);
            // The last line may lack a newline. Leaving here also avoids adding 1 to npos, which
            // would wrap to 0 and repeat the same line for ever.
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        // The comparison comes before the subtraction because the sizes are unsigned: a log
        // shorter than the limit would wrap to a huge start index. With two lines more than the
        // limit, first is 2 and the two oldest lines are left out.
        const std::size_t first = lines.size() > kStartupLogLines ? lines.size() - kStartupLogLines : 0;
        for (std::size_t i = first; i < lines.size(); ++i) detail += "\n" + lines[i];
    }
    return make_check("daemon_startup", {}, DoctorLevel::error, std::move(detail), "daemon_startup_failed");
}

// The text passes through the log export's sanitize rules before it is returned, so a caller gets
// no raw log lines. A read error is handed on unchanged. The read blocks the calling thread.
Result<std::string, std::error_code> read_log_tail(const fs::path& file, std::size_t limit) {
    auto read = log_export::read_log_file_blocking(file, limit);
    if (!read.ok()) return Err(read.error());
    return log_export::apply_sanitize_rules(read.value());
}

// ---- Log directory ----

DoctorCheck log_dir_check(const fs::path& agent_data_dir) {
    const fs::path dir = agent_data_dir / "logs";
    const std::string shown = dir.string();
    const auto offer = repair_of("open_log_dir");
    std::error_code ec;
    // The overload with an error code does not throw. It returns false on an error as well, so a
    // folder that cannot be examined is also reported as missing.
    if (!fs::is_directory(dir, ec)) {
        return make_check("log_dir", {}, DoctorLevel::error, shown + " — directory missing", "check_disk", offer);
    }
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    // Iteration with an error code ends the loop instead of throwing. The totals then cover what
    // was seen so far, and the level still rests on the write probe below.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".log")) continue;
        ++files;
        // A separate error code keeps one unreadable size from ending the loop through ec. Such a
        // file still counts as a file but adds no bytes.
        std::error_code size_error;
        const auto size = it->file_size(size_error);
        if (!size_error) bytes += size;
    }
    const fs::path probe = dir / std::string(kWriteProbeName);
    // Creating a real file shows more than permission bits would, for example a read-only mount or
    // a full file table. A probe file left by an earlier run is reused, because O_CREAT without
    // O_EXCL accepts an existing file.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return make_check("log_dir", {}, DoctorLevel::error, fmt::format("{} — not writable: {}", shown, system_error_text(errno)),
                          "check_disk", offer);
    }
    ::close(fd);
    // ENOENT is accepted because the aim is that no probe file remains; another run may have
    // removed the same name in between.
    if (::unlink(probe.c_str()) != 0 && errno != ENOENT) {
        return make_check("log_dir", {}, DoctorLevel::error,
                          fmt::format("{} — probe cleanup failed: {}", shown, system_error_text(errno)), "check_disk", offer);
    }
    return make_check("log_dir", {}, DoctorLevel::ok,
                      fmt::format("{} ({} log files, {:.1f} MB)", shown, files, static_cast<double>(bytes) / 1048576.0), {},
                      offer);
}

// ---- Directories of categories ----

std::string normalize_dir_for_compare(std::string_view dir) {
    // The result is meant for comparing text: "/data/" and " /data " both become "/data". Case,
    // doubled inner separators and ".." are left as they are, and links are not resolved.
    const std::string_view trimmed = text::trim_white_space(dir);
    if (trimmed.empty()) return {};
    std::string_view stripped = trimmed;
    while (!stripped.empty() && (stripped.back() == '/' || stripped.back() == '\\')) stripped.remove_suffix(1);
    // Roots keep their separator. "/" would be stripped to nothing and "C:\" to "C:", which means
    // something else, so both come back as trimmed.
    if (stripped.empty() || stripped.back() == ':') return std::string(trimmed);
    return std::string(stripped);
}

std::vector<protocol::ExtraDirDto> collect_category_dirs(const json::value* custom_categories) {
    std::vector<protocol::ExtraDirDto> dirs;
    for (const auto& category : protocol::CustomCategoryDto::deserialize(custom_categories)) {
        // Hidden categories and those without a directory of their own are left out. The label is
        // the name if it is not blank, then the built-in type, then the id.
        if (!category.visible || text::is_blank(category.save_dir)) continue;
        std::string label;
        if (!text::is_blank(category.name)) {
            label = category.name;
        } else if (category.builtin_type) {
            label = *category.builtin_type;
        } else {
            label = category.id;
        }
        // The directory goes in as the settings hold it; neither trimming nor duplicate removal
        // happens here, so two categories with one folder give two entries.
        dirs.push_back(protocol::ExtraDirDto{protocol::DirectoryRole::category, std::move(label), category.save_dir});
    }
    return dirs;
}

// ---- The report ----

std::vector<DoctorCheck> assemble_checks(DoctorParts parts, bool desktop) {
    // The order of the pushes is the order of the report. The parts are taken by value and emptied
    // by the moves, so each one can be used only once.
    std::vector<DoctorCheck> checks = std::move(parts.bridge);
    if (parts.nmh_launch) checks.push_back(std::move(*parts.nmh_launch));
    checks.push_back(std::move(parts.app_listener));
    checks.push_back(std::move(parts.local_server));
    checks.push_back(std::move(parts.daemon));
    checks.push_back(std::move(parts.daemon_startup));
    if (parts.disk_sleep) checks.push_back(std::move(*parts.disk_sleep));
    if (!parts.storage.ok()) {
        // A failed storage probe gets its own finding only if the engine could be reached.
        // Otherwise the engine's own check, added above, is left to stand for it.
        if (parts.daemon_reachable) checks.push_back(permission_probe_check(parts.storage.error()));
    } else {
        for (const auto& probe : parts.storage.value().storage) checks.push_back(storage_check(probe, desktop));
        for (const auto& component : parts.storage.value().components) checks.push_back(component_check(component));
    }
    for (auto& check : parts.associations) checks.push_back(std::move(check));
    for (auto& check : parts.desktop) checks.push_back(std::move(check));
    checks.push_back(std::move(parts.log_dir));
    return checks;
}

}  // namespace quorvale::agent::diagnostics
