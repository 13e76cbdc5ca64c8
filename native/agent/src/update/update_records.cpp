// update_records.cpp: the changelog, the version order and the pending install record.
// The pending record is what tells the next start whether an install took effect; a record that
// cannot be read is dropped, so a broken file never blocks later installs.
#include "update/update_records.hpp"

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "update/log_target.hpp"
#include "state/atomic_file.hpp"
#include "update/version.hpp"

namespace quorvale::agent::update {

namespace {


// Builds the values the update service exchanges with the update site and keeps the on-disk record
// of an install in progress. The record is written before an install; the next start compares its
// target with the running version and either clears the updates folder or reports a failed
// install. Version texts are compared in two ways: by bytes without leading "v" characters to see
// whether an install took effect, and by release order to see which one is later.
std::filesystem::path pending_record_path(const std::filesystem::path& dir) { return dir / kPendingFileName; }

}  // namespace

std::filesystem::path updates_dir(const std::filesystem::path& agent_data_dir) { return agent_data_dir / "updates"; }

std::string changelog_url(std::string_view base, std::string_view running_version, std::string_view channel) {
    return fmt::format("{}/api/changelog?per_page={}&since=v{}&channel={}", base, kChangelogPageSize,
                       running_version, channel);
}

std::vector<protocol::ReleaseNoteDto> release_notes(const protocol::ChangelogResponse& changelog,
                                                    std::string_view running_version) {
    std::vector<protocol::ReleaseNoteDto> notes;
    for (const auto& entry : changelog.releases) {
        if (entry.version == running_version) continue;
        notes.push_back({entry.version, entry.published_at, entry.body});
    }
    return notes;
}

std::string release_tag(const protocol::RawComponent& component) {
    if (!component.tag.empty()) return component.tag;
    // Built by appending: g++ 12 at -O2 misreads `"v" + std::string(...)` as an oversized copy.
    std::string tag = "v";
    // Stripping first keeps the prefix single: "1.4.0" and "v1.4.0" both give "v1.4.0".
    tag += without_v_prefix(component.version);
    return tag;
}

std::string_view without_v_prefix(std::string_view version) {
    const auto first = version.find_first_not_of('v');
    // A text that is empty or made only of "v" characters gives an empty view. Otherwise the
    // result points into the caller's text and must not outlive it.
    return first == std::string_view::npos ? std::string_view() : version.substr(first);
}

bool is_newer_version(std::string_view candidate, std::string_view running) {
    const auto newer = version::compare(candidate, running);
    // A parse error on either side counts as not newer, so an unreadable version is never taken
    // for an update. Equal versions give false too.
    return newer.ok() && newer.value();
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() <= 0) return 0;
    // Split into whole seconds and a remainder so that the range can be checked before
    // multiplying: 1.5 s becomes 1 and 500, then 1 * 1000 + 500 = 1500.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto fraction = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const auto whole = static_cast<std::uint64_t>(seconds.count());
    // The limit is divided instead of multiplying `whole`, because the product itself could wrap
    // around before a comparison saw it.
    if (whole > (kMax - static_cast<std::uint64_t>(fraction.count())) / 1000) return kMax;
    return whole * 1000 + static_cast<std::uint64_t>(fraction.count());
}

Result<void, state::AgentStateError> write_pending_record(const std::filesystem::path& dir,
                                                          const protocol::PendingRecord& record) {
    std::error_code created;
    // The folder has to exist before the temporary file can be created in it; one that is already
    // there is no error.
    std::filesystem::create_directories(dir, created);
    if (created) return Err(state::io_error(created));
    const auto target = pending_record_path(dir);
    // The temporary file sits beside its target, so the rename stays within one file system.
    return state::atomic_file::write_via(target, dir / (std::string(kPendingFileName) + ".tmp"),
                                         record.to_file_text());
}

void remove_pending_record(const std::filesystem::path& dir) {
    std::error_code removed;
    std::filesystem::remove(pending_record_path(dir), removed);
    if (removed) {
        kLog.debug("cannot remove pending update record", {{"error", removed.message()}});
    }
}

// Returns true only when `status` was rewritten. No record, a failed read, an invalid record, a
// completed install and a status that is not idle all give false.
bool check_pending_record(const std::filesystem::path& dir, std::string_view running_version,
                          protocol::UpdateStatusDto& status) {
    auto read = state::atomic_file::read_optional(pending_record_path(dir));
    if (!read.ok()) {
        kLog.debug("cannot read pending update record", {{"error", read.error().display()}});
        // A failed read leaves the file where it is, unlike text that does not parse, which is
        // deleted below.
        return false;
    }
    if (!read.value()) return false;
    auto record = protocol::PendingRecord::from_json(*read.value());
    if (!record.ok()) {
        kLog.debug("invalid pending update record dropped", {{"error", record.error().display()}});
        remove_pending_record(dir);
        return false;
    }
    // "v1.4.0" and "1.4.0" match here, but build metadata counts: "1.4.0+7" differs from "1.4.0".
    if (without_v_prefix(record->target_version) == without_v_prefix(running_version)) {
        kLog.info("update installed; cleaning update files", {{"version", record->target_version}});
        std::error_code cleaned;
        // Removes the whole folder, the record included, so the next start finds nothing to check.
        std::filesystem::remove_all(dir, cleaned);
        if (cleaned) kLog.debug("cannot clean updates dir", {{"error", cleaned.message()}});
        return false;
    }
    kLog.warn("previous update did not complete",
                           {{"target", record->target_version}, {"running", std::string(running_version)}});
    // Dropped before the status is looked at, so an incomplete install is judged at one start
    // only, even when a status that is not idle keeps it from being shown.
    remove_pending_record(dir);
    if (status.phase != protocol::UpdatePhase::idle) return false;
    status.phase = protocol::UpdatePhase::failed;
    status.failure = protocol::UpdateFailureKind::install_incomplete;
    status.error_detail = fmt::format("running version {} after installing {}", running_version, record->target_version);
    status.latest_version = record->target_version;
    status.channel = record->channel;
    // The failed target is offered again only if it is later: 1.5.0 over a running 1.4.0 gives
    // true, 1.3.0 gives false.
    status.has_update = is_newer_version(record->target_version, running_version);
    return true;
}

}  // namespace quorvale::agent::update
