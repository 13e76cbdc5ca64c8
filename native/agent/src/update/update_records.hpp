// update_records.hpp: what the update service does with the update site's documents and with its
// record of an install in progress: the changelog's address and notes, the release tag, the
// version order, and `pending.json` written before an install and checked at the next start.
// The file functions block: run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "protocol/update_feed.hpp"
#include "protocol/update_status.hpp"
#include "state/state_error.hpp"

namespace quorvale::agent::update {

inline constexpr std::string_view kPendingFileName = "pending.json";
inline constexpr std::uint32_t kChangelogPageSize = 50;

// <agent data dir>/updates
std::filesystem::path updates_dir(const std::filesystem::path& agent_data_dir);

// The changelog request: <base>/api/changelog?per_page=50&since=v<running>&channel=<channel>.
std::string changelog_url(std::string_view base, std::string_view running_version, std::string_view channel);
// The status notes of a changelog: every entry but those whose version is the running one, byte
// for byte (no leading "v" is removed on either side), in the site's order.
std::vector<protocol::ReleaseNoteDto> release_notes(const protocol::ChangelogResponse& changelog,
                                                    std::string_view running_version);

// The tag under which the site serves a component's files: its `tag`, or "v" and the version
// without its leading "v" characters.
std::string release_tag(const protocol::RawComponent& component);

// The text without its leading "v" characters.
std::string_view without_v_prefix(std::string_view version);
// Whether `candidate` is a later version than `running` by the release order of version.hpp;
// false when either is no valid version.
bool is_newer_version(std::string_view candidate, std::string_view running);

// Milliseconds since 1970: 0 before it, the largest count beyond the 64-bit range.
std::uint64_t unix_millis(std::chrono::system_clock::time_point now);

// Replaces `pending.json` in `dir` through "pending.json.tmp" and a rename.
[[nodiscard]] Result<void, state::AgentStateError> write_pending_record(const std::filesystem::path& dir,
                                                                       const protocol::PendingRecord& record);
// Deletes `pending.json` in `dir`; a missing file is no failure, any other is logged.
void remove_pending_record(const std::filesystem::path& dir);

// The start-up check of `pending.json` in `dir` against the running version. When the install
// did not take effect and `status` is idle, `status` becomes the failed one; the result tells
// whether it changed.
bool check_pending_record(const std::filesystem::path& dir, std::string_view running_version,
                          protocol::UpdateStatusDto& status);

}  // namespace quorvale::agent::update
