// repair.cpp: the repair actions and the steps they share.
#include "diagnostics/repair/repair.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "async/blocking.hpp"
#include "async/clock.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "daemon_client/engine_calls.hpp"
#include "diagnostics/findings.hpp"
#include "diagnostics/log_target.hpp"
#include "event_hub/preferences.hpp"
#include "nmh/probes.hpp"
#include "nmh/registration_state.hpp"
#include "nmh/registry.hpp"
#include "protocol/agent_event.hpp"

// Every awaited operation is made in a statement of its own and then awaited by name: g++ 12
// destroys some temporaries of a co_await's operand twice (a shared context among them).
namespace quorvale::agent::diagnostics::repair {

namespace fs = std::filesystem;
namespace json = boost::json;
using permission::LocationClass;
using permission::PermissionRepairError;
using protocol::RpcErrorCode;
using protocol::RpcErrorData;
using Kind = DiagnosticError::Kind;
using Outcome = Result<json::value, DiagnosticError>;

// Bounds the wait for the engine's answer in fix_component. When it passes, the caller gets a
// retryable timeout error instead of a component result.
inline constexpr std::chrono::seconds kFixComponentLimit{30};

namespace {

DiagnosticError invalid(std::string text) { return DiagnosticError{.kind = Kind::invalid_repair, .text = std::move(text)}; }
DiagnosticError unresolved(std::string text) { return DiagnosticError{.kind = Kind::not_resolved, .text = std::move(text)}; }
DiagnosticError io_error(std::string text) { return DiagnosticError{.kind = Kind::io, .text = std::move(text)}; }
// The text stays empty because the engine's error data travels in its own field; platform_error
// below does the same with the platform's error.
DiagnosticError daemon_error(RpcErrorData data) {
    return DiagnosticError{.kind = Kind::daemon, .text = {}, .daemon = std::move(data)};
}
DiagnosticError platform_error(platform::PlatformError error) {
    return DiagnosticError{.kind = Kind::platform, .text = {}, .daemon = std::nullopt, .platform = std::move(error)};
}
DiagnosticError not_repairable(std::string reason) {
    return permission::diagnostic_error(PermissionRepairError{PermissionRepairError::Kind::NotRepairable, std::move(reason)});
}
// Reported with the same kind as an unknown action, so a caller can tell the two apart by the text
// alone.
DiagnosticError needs_desktop(std::string_view action) { return invalid(fmt::format("{} needs a desktop session", action)); }

json::value ok_answer() { return json::object{{"ok", true}}; }

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

// Runs `job` on the blocking pool; a job that throws becomes the I/O failure of a blocking task.
template <typename F>
net::awaitable<Result<std::invoke_result_t<F&>, DiagnosticError>> blocking(F job) {
    // A job that itself returns a Result comes back as a Result inside a Result: the outer one
    // fails when the job threw, the inner one when the job reported an error. Callers therefore
    // check ok() twice before they use the value. Only exceptions derived from std::exception are
    // converted here; others pass through.
    std::string failure;
    try {
        auto running = async::run_blocking(std::move(job));
        co_return co_await std::move(running);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    co_return Err(blocking_task_failure(failure));
}

Result<void, std::error_code> restrict_to_owner(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return Err(std::error_code(errno, std::generic_category()));
    // Clears the three owner bits and sets them again as rwx, while the special, group and other
    // bits stay as they were: 0455 becomes 0755, and 0050 becomes 0750. Despite the name, no
    // access is taken from group or others.
    const mode_t mode = (info.st_mode & 07077) | 0700;
    if (::chmod(path.c_str(), mode) != 0) return Err(std::error_code(errno, std::generic_category()));
    return {};
}

std::string io_text(const fs::path& path, const std::error_code& error) {
    return fmt::format("{}: {}", path.string(), error.message());
}

// Compares component by component, not as text, so /a/bc is not inside /a/b although the strings
// share a prefix. A path counts as inside itself, which place_path uses to protect the home
// directory along with its parents.
bool inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// ---- Storage probe of a repair ----

net::awaitable<Result<std::vector<protocol::StorageProbeDto>, DiagnosticError>> probe_storage(const DoctorContext& context) {
    // The category directories are added so that a repair can target them as well; fix_dir_access
    // accepts a target only if it appears in this probe's result.
    auto dirs = collect_category_dirs(context.hub);
    auto probe = daemon_client::diagnostics_probe(*context.daemon, *context.clock, std::move(dirs));
    auto probed = co_await std::move(probe);
    if (!probed.ok()) {
        // The cause is kept in the log only. The caller gets a fixed "unavailable" error marked
        // retryable, whatever went wrong in the probe.
        kRepairLog.warn("permission probe unavailable during repair", {{"error", probed.error()}});
        RpcErrorData data;
        data.code = RpcErrorCode::unavailable;
        data.retryable = true;
        co_return Err(daemon_error(std::move(data)));
    }
    co_return std::move(probed).value().storage;
}

// ---- fix_dir_access ----

Result<uid_t, std::error_code> owner_of_new_files(const DoctorContext& context) {
    // The context can supply its own lookup, which then replaces the real one everywhere in this
    // file, because both the ownership comparisons and the superuser check go through this
    // function.
    if (context.new_file_owner) return context.new_file_owner();
    return permission::new_file_owner();
}

// Files the repair would hand over must not end up belonging to the superuser; a creation probe
// that cannot run lets the repair go on.
Result<void, DiagnosticError> refuse_superuser(const DoctorContext& context) {
    auto owner = owner_of_new_files(context);
    if (owner.ok() && owner.value() == 0) {
        return Err(permission::diagnostic_error(PermissionRepairError{PermissionRepairError::Kind::RunningAsRoot, {}}));
    }
    return {};
}

// Works in four stages: probe the storage and find the target in it, describe the failure on the
// blocking pool, let classify_failure choose between refusal, chmod and elevation, then probe
// again. The second probe decides the outcome, so a chmod or elevated command that succeeded but
// left the directory failing is still reported as not resolved.
net::awaitable<Outcome> fix_dir_access(const std::shared_ptr<const DoctorContext>& context, std::string target) {
    auto first_probe = probe_storage(*context);
    auto first = co_await std::move(first_probe);
    if (!first.ok()) co_return Err(std::move(first).error());
    // The target must match a directory the engine has just probed, so this action cannot be
    // pointed at an arbitrary path.
    const auto entry = find_probed_dir(first.value(), target);
    if (!entry) co_return Err(invalid("not a probed directory: " + target));
    // A directory that works now is left alone, and "changed": false tells the caller that nothing
    // was done, for instance when the problem went away after the report was made.
    if (!entry->failure) co_return json::value(json::object{{"ok", true}, {"changed", false}});
    // Other storage problems cannot be cured by changing owner or mode bits. An empty probed_dir
    // leaves no path to act on, so it is refused here too.
    if (*entry->failure != protocol::StorageProblem::permission_denied || entry->probed_dir.empty()) {
        co_return Err(not_repairable("the directory does not fail with a permission error"));
    }

    auto roots = owned_roots(first.value(), context->agent_data_dir);
    // Runs on the blocking pool because it resolves paths and calls stat. The context is captured
    // as a shared pointer, and the roots and the probe entry as copies, so the job does not depend
    // on this coroutine's locals.
    auto describe_job = [context, roots, probe = *entry] {
        const auto places = permission::protected_locations(roots, *context->env);
        permission::AccessFailure failure;
        // The directory to repair is the one the probe names in probed_dir, which may differ from
        // the configured path. It is resolved first because place_path compares paths only
        // lexically and would misjudge a symbolic link.
        failure.path = permission::canonical_or_same(probe.probed_dir);
        failure.denied = true;
        failure.os_error = probe.os_error.value_or(0);
        struct stat info {};
        // When stat fails the owner is left as it was initialised; the failure still goes on to
        // classify_failure instead of ending the repair here.
        if (::stat(failure.path.c_str(), &info) == 0) failure.owner_uid = info.st_uid;
        auto owner = owner_of_new_files(*context);
        // This is the uid that newly created files receive, not simply the uid of the process,
        // since the repaired directory must suit the files the agent creates.
        if (owner.ok()) failure.current_uid = owner.value();
        failure.location = place_path(failure.path, places);
        return failure;
    };
    auto describe_job_run = blocking(std::move(describe_job));
    auto described = co_await std::move(describe_job_run);
    if (!described.ok()) co_return Err(std::move(described).error());
    permission::AccessFailure failure = std::move(described).value();
    // The principal is looked up for shared locations alone; for the others the external query is
    // skipped, and so is its chance of failing the repair.
    if (failure.location == LocationClass::Shared) {
        auto asking = permission::current_user_principal(context->permission_tools);
        auto principal = co_await std::move(asking);
        if (!principal.ok()) co_return Err(permission::diagnostic_error(principal.error()));
        failure.principal = std::move(principal).value();
    }

    const auto decision = permission::classify_failure(failure);
    if (const auto* refused = std::get_if<permission::NotRepairable>(&decision)) {
        co_return Err(not_repairable(refused->reason));
    }
    if (std::holds_alternative<permission::PrivacyPermission>(decision)) {
        co_return Err(not_repairable("macOS privacy permission must be granted in System Settings"));
    }
    // A directory this user already owns needs no administrator rights: its owner bits are
    // restored directly and no elevation is requested.
    if (const auto* own = std::get_if<permission::OwnedByCurrentUser>(&decision)) {
        auto chmod_job = [path = own->path] { return restrict_to_owner(path); };
        auto chmod_job_run = blocking(std::move(chmod_job));
        auto changed = co_await std::move(chmod_job_run);
        if (!changed.ok()) co_return Err(std::move(changed).error());
        if (!changed.value().ok()) co_return Err(io_error(io_text(own->path, changed.value().error())));
    } else {
        // The refusals and the own-directory case were handled above, so an elevation plan is what
        // remains. std::get throws if the variant holds anything else, so a new kind of decision
        // needs its own branch before this one.
        const auto& plan = std::get<permission::Elevate>(decision).plan;
        // Checked before the elevation, so a run whose new files belong to uid 0 ends before
        // administrator rights are asked for.
        auto refused = refuse_superuser(*context);
        if (!refused.ok()) co_return Err(std::move(refused).error());
        auto elevating = permission::repair_with_elevation(plan, context->permission_tools);
        auto elevated = co_await std::move(elevating);
        if (!elevated.ok()) co_return Err(permission::diagnostic_error(elevated.error()));
    }

    auto second_probe = probe_storage(*context);
    auto second = co_await std::move(second_probe);
    if (!second.ok()) co_return Err(std::move(second).error());
    // Looked up with the same target as before. A failure still recorded for it becomes
    // not_resolved, with the failing step and its error as the text.
    const auto after = find_probed_dir(second.value(), target);
    if (after && after->failure) co_return Err(unresolved(fmt::format("{}: {}", after->failed_step, after->error)));
    co_return json::value(json::object{{"ok", true}, {"changed", true}});
}

// ---- reregister ----

// Gives this user's blocked paths back their owner bits, and the others to this user with
// administrator rights.
net::awaitable<Result<void, DiagnosticError>> repair_blocked_paths(const std::shared_ptr<const DoctorContext>& context,
                                                                   std::vector<fs::path> paths) {
    // Sorts the paths in one pass: those owned by this user are fixed on the spot with chmod, and
    // the rest are returned for a single elevated chown. An error on one path ends the pass.
    auto fix_job = [context, paths]() -> Result<std::vector<fs::path>, DiagnosticError> {
        // No owned roots are passed in, unlike in fix_dir_access, as the paths handled here are
        // expected to be single entries below the home directory.
        const auto places = permission::protected_locations({}, *context->env);
        std::vector<fs::path> kept;
        for (const auto& path : paths) {
            const fs::path normalised = permission::canonical_or_same(path);
            // Checked before the path is touched. SingleEntry means strictly below the home
            // directory, so the home directory itself, its parents and system places are refused,
            // even though the message speaks only of being outside it.
            if (place_path(normalised, places) != LocationClass::SingleEntry) {
                return Err(not_repairable(fmt::format("{} is outside the home directory", normalised.string())));
            }
            struct stat info {};
            auto owner = owner_of_new_files(*context);
            // A path goes to the elevated step when it belongs to someone else, and also when its
            // owner or the agent's own uid could not be determined, because chmod by this user is
            // then not known to be enough.
            if (::stat(normalised.c_str(), &info) != 0 || !owner.ok() || info.st_uid != owner.value()) {
                kept.push_back(normalised);
                continue;
            }
            auto changed = restrict_to_owner(normalised);
            if (!changed.ok()) return Err(io_error(io_text(normalised, changed.error())));
        }
        return kept;
    };
    auto fix_job_run = blocking(std::move(fix_job));
    auto fixed = co_await std::move(fix_job_run);
    if (!fixed.ok()) co_return Err(std::move(fixed).error());
    if (!fixed.value().ok()) co_return Err(std::move(fixed).value().error());
    const auto kept = std::move(fixed).value().value();
    // With nothing left over, the repair ends without an elevation request.
    if (kept.empty()) co_return Result<void, DiagnosticError>{};
    auto refused = refuse_superuser(*context);
    if (!refused.ok()) co_return Err(std::move(refused).error());
    // refuse_superuser tolerates an unknown owner, but the chown needs an actual uid, so here a
    // failed lookup ends the repair.
    auto owner = owner_of_new_files(*context);
    if (!owner.ok()) co_return Err(io_error(owner.error().message()));
    permission::PermissionPlan plan{
        permission::PermissionPlan::Chown{owner.value(), permission::PermissionPlan::entries_from_paths(kept)}};
    auto elevating = permission::repair_with_elevation(std::move(plan), context->permission_tools);
    auto elevated = co_await std::move(elevating);
    if (!elevated.ok()) co_return Err(permission::diagnostic_error(elevated.error()));
    co_return Result<void, DiagnosticError>{};
}

// The value on success is the list of paths whose registration was denied by file permissions; an
// empty list means that everything was registered. Other failures, such as a relay that cannot be
// located, come back as errors.
net::awaitable<Result<std::vector<fs::path>, DiagnosticError>> register_bridge(const std::shared_ptr<const DoctorContext>& context) {
    auto register_job = [context]() -> Result<std::vector<fs::path>, Error> {
        auto relay = nmh::relay_path(context->registry);
        if (!relay.ok()) return Err(std::move(relay).error());
        return nmh::register_relay(context->registry, relay.value());
    };
    auto register_job_run = blocking(std::move(register_job));
    auto registered = co_await std::move(register_job_run);
    if (!registered.ok()) co_return Err(std::move(registered).error());
    if (!registered.value().ok()) co_return Err(io_error(registered.value().error().display()));
    co_return std::move(registered).value().value();
}

std::string joined_paths(const std::vector<fs::path>& paths) {
    std::string out;
    for (const auto& path : paths) {
        if (!out.empty()) out += ", ";
        out += path.string();
    }
    return out;
}

// Restores the relay's execute permission, registers, and if paths were denied repairs them and
// registers once more. With a desktop session it finally starts the launcher as a browser would
// and checks that it answers. The second attempt is the last: paths denied again end the repair
// with not_resolved.
net::awaitable<Outcome> reregister(const std::shared_ptr<const DoctorContext>& context) {
    auto restore_job = [context] { return nmh::restore_relay_exec_permission(context->registry); };
    auto restore_job_run = blocking(std::move(restore_job));
    auto restored = co_await std::move(restore_job_run);
    // Both layers of failure, a job that threw and a job that reported an error, are only logged.
    // Registration is still attempted, and the relay probe at the end shows whether the relay can
    // run when a desktop session exists.
    if (!restored.ok()) {
        kRepairLog.warn("could not restore the NMH relay's execute permission", {{"error", restored.error().display()}});
    } else if (!restored.value().ok()) {
        kRepairLog.warn("could not restore the NMH relay's execute permission",
                        {{"error", restored.value().error().display()}});
    }

    auto first_registration = register_bridge(context);
    auto denied = co_await std::move(first_registration);
    if (!denied.ok()) co_return Err(std::move(denied).error());
    if (!denied.value().empty()) {
        // Repairing the paths may need administrator rights, which are asked for on the desktop,
        // so without a session the blocked registration is reported as it stands.
        if (!context->desktop) co_return Err(unresolved("registration is blocked by file permissions"));
        auto repairing = repair_blocked_paths(context, denied.value());
        auto repaired = co_await std::move(repairing);
        if (!repaired.ok()) co_return Err(std::move(repaired).error());
        auto second_registration = register_bridge(context);
        auto again = co_await std::move(second_registration);
        if (!again.ok()) co_return Err(std::move(again).error());
        if (!again.value().empty()) co_return Err(unresolved("still denied: " + joined_paths(again.value())));
    }
    if (context->desktop) {
        auto inspect_job = [context] { return nmh::inspect_registrations(context->registry); };
        auto inspect_job_run = blocking(std::move(inspect_job));
        auto inspection = co_await std::move(inspect_job_run);
        if (!inspection.ok()) co_return Err(std::move(inspection).error());
        // The launcher's path comes from a fresh inspection made after the registration, so the
        // probe runs what is registered now.
        fs::path program = inspection.value().launcher_script;
        // The origin is handed over as the program's argument, which is how a browser starts a
        // native messaging host.
        std::vector<std::string> args{std::string(nmh::kPrimaryOrigin)};
        auto probing = nmh::probe_relay_stdio(std::move(program), std::move(args));
        auto probe = co_await std::move(probing);
        if (!probe.ok()) co_return Err(unresolved(probe.display()));
    }
    co_return ok_answer();
}

// ---- The other actions ----

net::awaitable<Outcome> register_handler(const std::shared_ptr<const DoctorContext>& context, std::string target) {
    // A torrent is a file type and is registered as a file association; the other three accepted
    // names are URL schemes and go to set_url_protocol unchanged. Anything else is refused before
    // the platform is touched.
    const bool torrent = target == "torrent";
    if (!torrent && target != "magnet" && target != "ed2k" && target != "quorvale") {
        co_return Err(invalid("register target: " + target));
    }
    if (!context->platform) {
        co_return Err(platform_error(platform::PlatformError(platform::PlatformErrc::unsupported, {"no desktop integration"})));
    }
    auto register_job = [context, target, torrent] {
        return torrent ? context->platform->set_file_association(true) : context->platform->set_url_protocol(target, true);
    };
    auto register_job_run = blocking(std::move(register_job));
    auto registered = co_await std::move(register_job_run);
    if (!registered.ok()) co_return Err(std::move(registered).error());
    if (!registered.value().ok()) co_return Err(platform_error(registered.value().error()));
    co_return ok_answer();
}

net::awaitable<Outcome> open_log_dir(const std::shared_ptr<const DoctorContext>& context, std::string target) {
    const fs::path dir = target.empty() ? context->agent_data_dir : fs::path(target);
    // The logs directory is listed although it lies below the data directory: if it is a symbolic
    // link to another place, its resolved path is no longer inside the data directory and has to
    // be allowed by itself.
    std::vector<fs::path> allowed{context->agent_data_dir, context->agent_data_dir / "logs"};
    auto asking = daemon_log_dir(*context);
    const std::string daemon_dir = co_await std::move(asking);
    // An empty answer means there is no engine directory to add; the agent's own directories can
    // still be opened.
    if (!daemon_dir.empty()) allowed.emplace_back(daemon_dir);
    // The platform is tested inside the callback, after the directory check, so a target that is
    // not allowed is refused as such even when there is no desktop integration.
    auto open_job = [context, dir, allowed] {
        return check_and_open_log_dir(dir, allowed, [&](const fs::path& path) -> Result<void, platform::PlatformError> {
            if (!context->platform) {
                return Err(platform::PlatformError(platform::PlatformErrc::unsupported, {"no desktop integration"}));
            }
            return context->platform->open_path(path, false);
        });
    };
    auto open_job_run = blocking(std::move(open_job));
    auto opened = co_await std::move(open_job_run);
    if (!opened.ok()) co_return Err(std::move(opened).error());
    if (!opened.value().ok()) co_return Err(platform_error(opened.value().error()));
    co_return ok_answer();
}

// Three outcomes count as failure: no reply within the limit, an error reply or one that cannot be
// read as a component, and a component that still carries an error after the fix. The last becomes
// not_resolved with the component's own text.
net::awaitable<Outcome> fix_component(const std::shared_ptr<const DoctorContext>& context, std::string name) {
    json::object params{{"name", name}};
    auto call = async::with_timeout(async::system_clock(), kFixComponentLimit,
                                    context->daemon->call_value("daemon.diagnostics.fixComponent", json::value(std::move(params))));
    auto reply = co_await std::move(call);
    // An empty optional is the timeout; a reply that arrived in time, even an error, is held
    // inside it.
    if (!reply) {
        RpcErrorData data;
        data.code = RpcErrorCode::timeout;
        data.retryable = true;
        co_return Err(daemon_error(std::move(data)));
    }
    if (!reply->ok()) co_return Err(daemon_error(daemon_client::error_data_of(reply->error())));
    auto component = protocol::ComponentProbeDto::from_value(reply->value());
    if (!component.ok()) {
        RpcErrorData data;
        data.code = RpcErrorCode::internal;
        co_return Err(daemon_error(std::move(data)));
    }
    if (!component.value().error.empty()) co_return Err(unresolved(component.value().error));
    co_return ok_answer();
}

// Takes the target untrimmed, unlike its sibling actions, so the refusal of an unknown page quotes
// exactly what was sent. The comparison itself uses the trimmed text.
net::awaitable<Outcome> open_settings(const std::shared_ptr<const DoctorContext>& context, std::string raw_target) {
    if (!context->desktop) co_return Err(needs_desktop("open_settings"));
    const std::string target = trimmed(raw_target);
    platform::SettingsPane pane = platform::SettingsPane::Notifications;
    if (target == "notifications") {
        pane = platform::SettingsPane::Notifications;
    } else if (target == "files_and_folders") {
        pane = platform::SettingsPane::FilesAndFolders;
    } else {
        co_return Err(invalid("unknown settings page: " + raw_target));
    }
    auto open_job = [context, pane] { return context->desktop->open_settings(pane); };
    auto open_job_run = blocking(std::move(open_job));
    auto opened = co_await std::move(open_job_run);
    if (!opened.ok()) co_return Err(std::move(opened).error());
    if (!opened.value().ok()) co_return Err(platform_error(opened.value().error()));
    co_return ok_answer();
}

// Joins two version 4 UUIDs. Such a UUID fixes 6 of its 128 bits, so the pair holds at most 2 *
// 122 = 244 random bits.
std::string generate_user_token() { return Uuid::new_v4().simple() + Uuid::new_v4().simple(); }

net::awaitable<Outcome> enable_service(const std::shared_ptr<const DoctorContext>& context) {
    if (!context->settings) co_return Err(DiagnosticError{.kind = Kind::agent_state, .text = "agent state unavailable"});
    ports::GatewaySettings applied;
    std::string previous_token;
    {
        // The lease is held from the change until it has been persisted, so another holder of the
        // lock cannot alter the settings in between. It is released at the end of this block,
        // before the live endpoints are updated.
        auto lease = co_await context->settings->lock();
        auto& settings = lease->settings();
        previous_token = settings.user_token;
        const bool api_was_on = settings.status.api_enabled;
        settings.status.api_enabled = true;
        // A token is generated only when the API goes from off to on and the stored token is
        // blank. A token the user has already set is kept, so clients that use it go on working.
        if (!api_was_on && text::is_blank(settings.user_token)) {
            settings.user_token = generate_user_token();
            settings.status.user_token_configured = true;
        }
        auto persisting = lease->persist_snapshot();
        auto persisted = co_await std::move(persisting);
        if (!persisted.ok()) co_return Err(DiagnosticError{.kind = Kind::agent_state, .text = persisted.error().display()});
        // Copied while the lease is held, because the live endpoints and the event below are
        // served after it has been released and must describe the state that was persisted.
        applied = settings;
    }
    if (context->live) {
        const auto& status = applied.status;
        context->live->apply_toggles(ports::EndpointToggles{.takeover = status.takeover_enabled,
                                                                        .jsonrpc = status.jsonrpc_enabled,
                                                                        .api = status.api_enabled,
                                                                        .mcp = status.mcp_enabled,
                                                                        .cors = status.cors_enabled});
        // Read before store_token overwrites it. The credential change is signalled only if the
        // live token really differs, so enabling a service that keeps its token raises no signal.
        const std::string live_token = context->live->current_token();
        context->live->store_token(applied.user_token);
        if (live_token != applied.user_token) context->live->signal_credential_change();
    }
    auto hub = context->hub;
    // Reached only after the settings were persisted, and sent whether or not live endpoints
    // exist, so listeners learn of the change in both cases.
    hub.publish(protocol::AgentEvent::gateway_changed(applied.status));
    co_return ok_answer();
}

// Calls the engine without parameters and passes its reply on unchanged, so the shape of the
// answer is the engine's and not the usual {"ok": true}.
net::awaitable<Outcome> daemon_call(const std::shared_ptr<const DoctorContext>& context, std::string method) {
    auto call = context->daemon->call(std::move(method), std::nullopt);
    auto reply = co_await std::move(call);
    if (!reply.ok()) co_return Err(daemon_error(std::move(reply).error()));
    co_return std::move(reply).value();
}

std::string_view autostart_name(platform::autostart::AutostartStatus status) {
    using platform::autostart::AutostartStatus;
    switch (status) {
        case AutostartStatus::Unsupported: return "Unsupported";
        case AutostartStatus::Disabled: return "Off";
        case AutostartStatus::Enabled: return "Enabled";
        case AutostartStatus::Blocked: return "DisabledBySystem";
    }
    // Reached only for a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new status lacks a name.
    return "Unsupported";
}

net::awaitable<Outcome> enable_autostart(const std::shared_ptr<const DoctorContext>& context) {
    if (!context->desktop) co_return Err(needs_desktop("enable_autostart"));
    auto enable_job = [context] { return context->desktop->enable_autostart(); };
    auto enable_job_run = blocking(std::move(enable_job));
    auto enabled = co_await std::move(enable_job_run);
    if (!enabled.ok()) co_return Err(std::move(enabled).error());
    if (!enabled.value().ok()) co_return Err(platform_error(enabled.value().error()));
    // A successful enable call is not taken as proof, because the system can still hold the entry
    // back. The status is read again, and a Blocked one gives "autostart is DisabledBySystem after
    // re-enabling".
    auto status_job = [context] { return context->desktop->autostart_status(); };
    auto status_job_run = blocking(std::move(status_job));
    auto status = co_await std::move(status_job_run);
    if (!status.ok()) co_return Err(std::move(status).error());
    if (status.value() != platform::autostart::AutostartStatus::Enabled) {
        co_return Err(unresolved(fmt::format("autostart is {} after re-enabling", autostart_name(status.value()))));
    }
    co_return ok_answer();
}

net::awaitable<Outcome> test_notification(const std::shared_ptr<const DoctorContext>& context) {
    if (!context->desktop) co_return Err(invalid("test_notification"));
    std::optional<std::string> locale;
    {
        // The hub's lock is held just long enough to copy the locale out; the catalog lookup and
        // the posting run without it.
        auto guard = context->hub.lock();
        locale = event_hub::preferences::locale_setting(guard.tables().view().preferences.values);
    }
    // These are catalog keys. They are replaced by the localised texts below and are shown as they
    // are when no catalog is available.
    std::string title = "doctorTestNotificationTitle";
    std::string body = "doctorTestNotificationBody";
    if (context->catalog) {
        // The user's locale preference comes first, then the system's; resolve_locale maps either
        // to what the catalog offers.
        const std::string requested = locale ? *locale : logging::LocaleCatalog::system_locale(*context->env);
        const logging::Localizer localizer{context->catalog->resolve_locale(requested), context->catalog};
        title = logging::LocaleCatalog::lookup(localizer, title);
        body = logging::LocaleCatalog::lookup(localizer, body);
    }
    auto post_job = [context, title, body] { return context->desktop->post_notification(title, body); };
    auto post_job_run = blocking(std::move(post_job));
    auto posted = co_await std::move(post_job_run);
    if (!posted.ok()) co_return Err(std::move(posted).error());
    if (!posted.value().ok()) {
        co_return Err(DiagnosticError{.kind = Kind::test_notification, .text = posted.value().error()});
    }
    co_return ok_answer();
}

// Chooses the coroutine for an action by its exact, case-sensitive name and hands it the trimmed
// target. The context and both strings are references, so they must outlive the awaited action;
// run_action ensures this by holding them in its own frame.
net::awaitable<Outcome> dispatch(const std::shared_ptr<const DoctorContext>& context, const std::string& action,
                                 const std::string& raw_target) {
    const std::string target = trimmed(raw_target);
    if (action == "register") {
        auto run = register_handler(context, target);
        co_return co_await std::move(run);
    }
    if (action == "reregister" || action == "use_this_install") {
        auto run = reregister(context);
        co_return co_await std::move(run);
    }
    // Refused on every path here: without a desktop session for lack of one, otherwise because the
    // action is for Windows.
    if (action == "fix_comspec") {
        if (!context->desktop) co_return Err(needs_desktop("fix_comspec"));
        co_return Err(invalid("fix_comspec only applies to Windows"));
    }
    if (action == "open_log_dir") {
        auto run = open_log_dir(context, target);
        co_return co_await std::move(run);
    }
    if (action == "fix_component") {
        auto run = fix_component(context, target);
        co_return co_await std::move(run);
    }
    if (action == "open_settings") {
        auto run = open_settings(context, raw_target);
        co_return co_await std::move(run);
    }
    if (action == "fix_dir_access") {
        if (!context->desktop) co_return Err(needs_desktop("fix_dir_access"));
        auto run = fix_dir_access(context, target);
        co_return co_await std::move(run);
    }
    if (action == "enable_service") {
        auto run = enable_service(context);
        co_return co_await std::move(run);
    }
    // The two refresh actions ignore the target and return the engine's reply directly.
    if (action == "refreshTrackers") {
        auto run = daemon_call(context, "daemon.bt.trackerSubscription.refresh");
        co_return co_await std::move(run);
    }
    if (action == "refreshEd2kServers") {
        auto run = daemon_call(context, "daemon.ed2k.serverSubscription.refresh");
        co_return co_await std::move(run);
    }
    if (action == "enable_autostart") {
        auto run = enable_autostart(context);
        co_return co_await std::move(run);
    }
    if (action == "test_notification") {
        auto run = test_notification(context);
        co_return co_await std::move(run);
    }
    co_return Err(invalid(action));
}

}  // namespace

DiagnosticError blocking_task_failure(std::string_view what) { return io_error(fmt::format("blocking task failed: {}", what)); }

net::awaitable<Outcome> run_action(std::shared_ptr<const DoctorContext> context, protocol::DiagnosticRepairParams params) {
    // Held until the action has finished, so repairs that share this lock run one after another
    // and do not change the same files, registrations or settings at once. The shared pointer
    // taken by value keeps the context alive for the coroutines that receive it by reference.
    auto guard = co_await context->repair_lock->lock();
    // A missing target becomes an empty string, which open_log_dir reads as the agent data
    // directory and find_probed_dir as no match.
    const std::string target = params.target.value.value_or(std::string());
    auto action = dispatch(context, params.action, target);
    co_return co_await std::move(action);
}

// Compares both sides after normalize_dir_for_compare, so the spelling need not be identical, and
// returns a copy of the first match.
std::optional<protocol::StorageProbeDto> find_probed_dir(const std::vector<protocol::StorageProbeDto>& probes,
                                                         std::string_view target) {
    const std::string key = normalize_dir_for_compare(target);
    // An empty key names no directory; without this test it could match a probe whose own path
    // normalises to nothing.
    if (key.empty()) return std::nullopt;
    for (const auto& probe : probes) {
        if (normalize_dir_for_compare(probe.path) == key) return probe;
    }
    return std::nullopt;
}

std::vector<fs::path> owned_roots(const std::vector<protocol::StorageProbeDto>& probes, const fs::path& agent_data_dir) {
    std::vector<fs::path> roots;
    for (const auto& probe : probes) {
        // Only data directories count as trees of the application. Save and category directories
        // are left out, so place_path judges them by where they lie.
        if (probe.role == protocol::DirectoryRole::data_dir) roots.emplace_back(probe.path);
    }
    roots.push_back(agent_data_dir);
    return roots;
}

// The order of the tests decides the class. With the home /home/u and the owned root /home/u/app,
// /home and /home/u are Protected, /home/u/app/x is OwnedTree, /home/u/pics is SingleEntry, and a
// path outside home and the system roots, such as one on another volume, is Shared. The path is
// only normalised as text, so callers resolve symbolic links first.
LocationClass place_path(const fs::path& path, const permission::ProtectedLocations& context) {
    const fs::path clean = path.lexically_normal();
    if (clean == clean.root_path()) return LocationClass::Protected;
    // The arguments are deliberately this way round: the test is whether home lies inside the
    // path, which is true for the home directory and each of its parents.
    if (context.home && inside(*context.home, clean)) return LocationClass::Protected;
    // system_roots protect everything below them, while exact_roots protect just the directory
    // itself, so entries under an exact root can still be Shared.
    const auto system_place = [&](const fs::path& candidate) {
        for (const auto& root : context.system_roots) {
            if (inside(candidate, root)) return true;
        }
        for (const auto& root : context.exact_roots) {
            if (candidate == root) return true;
        }
        return false;
    };
    for (const auto& root : context.paths) {
        const fs::path owned = root.lexically_normal();
        const bool root_protected = owned == owned.root_path() || (context.home && inside(*context.home, owned)) ||
                                    system_place(owned);
        // An owned root that is itself the file system root, home, a parent of home or a system
        // place is ignored. Otherwise a data directory set to /home/u would make the whole home
        // directory an OwnedTree.
        if (!root_protected && inside(clean, owned)) return LocationClass::OwnedTree;
    }
    // Tested before the system places, so a home directory that lies under a system root keeps its
    // entries repairable one at a time.
    if (context.home && inside(clean, *context.home)) return LocationClass::SingleEntry;
    if (system_place(clean)) return LocationClass::Protected;
    return LocationClass::Shared;
}

Result<void, platform::PlatformError> check_and_open_log_dir(
    const fs::path& target, const std::vector<fs::path>& allowed,
    const std::function<Result<void, platform::PlatformError>(const fs::path&)>& open) {
    const auto refused = [] {
        return platform::PlatformError(platform::PlatformErrc::failed,
                                       {"open_log_dir target must be an existing log or data directory"});
    };
    std::error_code ec;
    // Resolving links before the comparison means that a link inside the log directory that leads
    // elsewhere is judged by its destination. canonical also fails for a path that does not exist,
    // which gives the same refusal.
    const fs::path canonical = fs::canonical(target, ec);
    if (ec) return Err(refused());
    if (!fs::is_directory(canonical, ec) || ec) return Err(refused());
    for (const auto& dir : allowed) {
        std::error_code dir_error;
        const fs::path root = fs::canonical(dir, dir_error);
        // An allowed directory that does not exist yet is passed over, so it does not block a
        // target that lies in another one.
        if (dir_error) continue;
        // Subdirectories of an allowed directory are accepted too. The resolved path is opened,
        // not the one that was asked for, so what was checked is what is passed on.
        if (inside(canonical, root)) return open(canonical);
    }
    return Err(refused());
}

}  // namespace quorvale::agent::diagnostics::repair
