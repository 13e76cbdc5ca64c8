// staged.cpp: the install task and the pending-install record around it.
#include "update/install/staged.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "base/log.hpp"
#include "update/log_target.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "update/install/extract.hpp"
#include "update/install/macos.hpp"
#include "update/install/app_folder.hpp"
#include "update/release_lookup.hpp"
#include "update/restart.hpp"
#include "update/update_records.hpp"

namespace quorvale::agent::update::install {

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;

// Carries one chosen update from its downloaded package to a stored relaunch plan. install_staged
// drives the steps: it checks the names, writes the pending record and empties the staging folder,
// then lets run_installer pick the app bundle or server binary route. Both routes return either a
// relaunch plan or an InstallError, and install_staged alone turns that into a stored plan with a
// quit request, or into a failed status. The record must be written before an installer runs, and
// it is removed again when the installer fails. File work goes through async::run_blocking, and
// cancellation is rethrown instead of being reported as a failure.
constexpr log::Logger kApplyLog("quorvale_agent::update::install");

}  // namespace

net::awaitable<Result<void, std::string>> write_pending_record(std::shared_ptr<UpdateService> service,
                                                               UpdateCandidate candidate,
                                                               std::optional<fs::path> staging) {
    // The record is built before the job starts, so the service is read here and the job gets only
    // its own copies of the folder, the record and the staging path.
    protocol::PendingRecord record{
        .target_version = candidate.version,
        .from_version = service->running_version(),
        .asset_name = candidate.asset_name,
        .created_at_ms = unix_millis(service->clock().system_now()),
        .channel = service->status_snapshot().channel,
    };
    auto job = [dir = service->updates_dir(), record = std::move(record),
                staging = std::move(staging)]() -> Result<void, std::string> {
        // The record is flushed before its rename and the folder after it: a power loss leaves the
        // old record or the new one, never an empty file.
        auto written = update::write_pending_record(dir, record);
        if (!written) return Err(written.error().display());
        // Without a staging path the job ends once the record is written.
        if (!staging) return {};
        // Removing the whole tree before creating it again keeps files of an earlier attempt out
        // of this install.
        if (auto cleared = install::remove_tree_if_present(*staging); !cleared) return Err(os_error_text(cleared.error()));
        std::error_code created;
        fs::create_directories(*staging, created);
        if (created) return Err(os_error_text(created));
        return {};
    };
    try {
        auto writing = async::run_blocking(std::move(job));
        co_return co_await std::move(writing);
    } catch (const std::exception& failure) {
        // Cancellation also arrives as an exception. Turning it into an error text would let a
        // cancelled task carry on as if a step had merely failed.
        if (async::is_cancellation(std::current_exception())) throw;
        co_return Err(std::string("background task failed: ") + failure.what());
    }
}

net::awaitable<void> remove_pending_record(std::shared_ptr<UpdateService> service) {
    try {
        auto removing = async::run_blocking([dir = service->updates_dir()] { update::remove_pending_record(dir); });
        co_await std::move(removing);
    } catch (const std::exception& failure) {
        if (async::is_cancellation(std::current_exception())) throw;
        // The caller gets no sign of this failure, so install_staged goes on to report its own
        // install error.
        kLog.debug("cannot remove pending update record", {{"error", failure.what()}});
    }
}


namespace {

constexpr log::Logger kMacosStagingLog("quorvale_agent::update::install::macos");

// The app bundle install beside the running bundle, in a staging folder removed afterwards.
net::awaitable<Result<shell::RelaunchPlan, InstallError>> install_app(fs::path package, fs::path staging) {
    auto program = running_program();
    if (!program) co_return Err(std::move(program).error());
    auto app = macos::locate_running_app(program->executable);
    if (!app) co_return Err(std::move(app).error());
    const fs::path bundle = *app;
    // The new bundle is staged in the parent folder, so a path with no parent or no last component
    // cannot be handled.
    if (!bundle.has_parent_path() || bundle.filename().empty()) {
        co_return Err(InstallError::io(fmt::format("locate the parent of {}", bundle.string()), "no parent directory"));
    }
    const std::string app_name = text::to_valid_utf8(bundle.filename().string());
    auto reading = macos::read_team_identifier(bundle);
    auto team = co_await std::move(reading);
    if (!team) co_return Err(std::move(team).error());
    // The team found on the running bundle is what the package is checked against. With no team
    // there is nothing to compare, so the install stops before any folder is created.
    if (!team.value()) {
        co_return Err(InstallError::message(
            fmt::format("{} has no Developer ID signature; refusing to replace it", bundle.string())));
    }
    // The process id keeps the name apart from that of another running agent: process 4120 uses
    // ".quorvale-staging-4120". Ids are reused, so a folder left under the same name is cleared
    // first.
    const fs::path app_staging = bundle.parent_path() / fmt::format(".quorvale-staging-{}", ::getpid());
    if (auto cleared = remove_tree_if_present(app_staging); !cleared) {
        co_return Err(InstallError::io(fmt::format("clear {}", app_staging.string()), cleared.error()));
    }
    // mkdir fails when the path already exists, unlike create_directories, so going on means that
    // this call made the folder. The mode is narrowed by the process umask.
    if (::mkdir(app_staging.c_str(), 0777) != 0) {
        co_return Err(InstallError::io(fmt::format("create {}", app_staging.string()),
                                       std::error_code(errno, std::generic_category())));
    }
    auto installing = macos::install_package({.package = package,
                                              .package_staging = staging,
                                              .app_staging = app_staging,
                                              .app = bundle,
                                              .app_name = app_name,
                                              .expected_team = *team.value(),
                                              .pid = static_cast<int>(::getpid())});
    auto installed = co_await std::move(installing);
    // The cleanup comes before the result is looked at, so it runs after a reported failure as
    // well as a success. A folder that cannot be removed does not change the outcome.
    if (auto removed = remove_tree_if_present(app_staging); !removed) {
        kMacosStagingLog.debug("could not remove update staging directory",
                               {{"path", app_staging.string()}, {"error", os_error_text(removed.error())}});
    }
    if (!installed) co_return Err(std::move(installed).error());
    // With "-n", open starts a new instance even though the old one may still be running, and what
    // follows "--args" is handed to the app itself.
    co_return shell::RelaunchPlan{.program = "/usr/bin/open", .args = {"-n", bundle.string(), "--args", "--after-update"}};
}

net::awaitable<Result<shell::RelaunchPlan, InstallError>> run_installer(std::shared_ptr<UpdateService> service,
                                                                        fs::path package, fs::path staging) {
    const auto kind = service->config().install_context.kind;
    kApplyLog.info("applying update package",
                     {{"kind", std::string(display_name(kind))}, {"package", fmt::format("\"{}\"", package.string())}});
    switch (kind) {
        case protocol::InstallKind::macos_app: {
            auto installing = install_app(std::move(package), std::move(staging));
            co_return co_await std::move(installing);
        }
        case protocol::InstallKind::server_binary: {
            auto program = running_program();
            if (!program) co_return Err(std::move(program).error());
            try {
                // The job owns copies of both paths and the program description, so it does not
                // depend on this coroutine's locals while it runs.
                auto extracting = async::run_blocking([package, staging, program = std::move(program).value()] {
                    return extract_package_task(package, staging, program);
                });
                co_return co_await std::move(extracting);
            } catch (const std::exception& failure) {
                if (async::is_cancellation(std::current_exception())) throw;
                co_return Err(InstallError::task_failed(failure.what()));
            }
        }
        // Kinds without an installer here end as an ordinary error, which install_staged reports
        // like any other failed install.
        default: co_return Err(InstallError::unsupported(kind));
    }
}

}  // namespace

net::awaitable<void> install_staged(std::shared_ptr<UpdateService> service, UpdateCandidate candidate) {
    // The names become paths under the updates folder: only plain file names may.
    if (!plain_file_name(candidate.version) || !plain_file_name(candidate.asset_name)) {
        service->fail_install(protocol::UpdateFailureKind::verify,
                              InstallError::invalid_package(fmt::format("unsafe package name {}/{}", candidate.version,
                                                                        candidate.asset_name))
                                  .display());
        co_return;
    }
    const fs::path dir = service->updates_dir() / candidate.version;
    const fs::path package = dir / candidate.asset_name;
    const fs::path staging = dir / "staging";
    // Nothing is installed until this has succeeded; a failure here is reported as a storage
    // failure.
    auto recording = write_pending_record(service, candidate, staging);
    auto recorded = co_await std::move(recording);
    if (!recorded) {
        service->fail_install(protocol::UpdateFailureKind::storage, recorded.error());
        co_return;
    }

    // A placeholder that both branches below overwrite.
    Result<shell::RelaunchPlan, InstallError> outcome = Err(InstallError::message(""));
    std::error_code resolved;
    const fs::path absolute_package = fs::absolute(package, resolved);
    const fs::path absolute_staging = resolved ? fs::path() : fs::absolute(staging, resolved);
    if (resolved) {
        // fs::absolute returns an empty path on error, so an empty absolute_package means the
        // package path failed; otherwise it was the staging path.
        outcome = Err(InstallError::io(fmt::format("resolve {}", (absolute_package.empty() ? package : staging).string()), resolved));
    } else {
        auto installing = run_installer(service, absolute_package, absolute_staging);
        outcome = co_await std::move(installing);
    }
    if (!outcome) {
        kLog.warn("update install failed", {{"error", outcome.error().display()}});
        // The record goes before the status changes, so whoever sees the failed status does not
        // normally find the record of this attempt still there.
        auto removing = remove_pending_record(service);
        co_await std::move(removing);
        service->fail_install(outcome.error().failure_kind(), outcome.error().display());
        co_return;
    }
    shell::RelaunchPlan plan = std::move(outcome).value();
    plan.relaunch = plan.replace_process;
    // The plan is stored before the quit is requested, so it is already in the slot when shutdown
    // begins. The pending record is left in place on this road.
    restart::process_slot().store(std::move(plan));
    if (service->config().quit_requester) service->config().quit_requester();
}

}  // namespace quorvale::agent::update::install
