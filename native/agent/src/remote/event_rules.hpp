// event_rules.hpp: the pure rules behind the remote events, the acceptance of dispatched tasks
// and the device roster: how pushed progress merges into the stored tasks, where a pushed task
// lands in the list, how the roster answer reads, and which dispatched folders this device lets
// another device choose.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "protocol/cloud_records.hpp"
#include "protocol/remote_task.hpp"

namespace quorvale::agent::remote {

// Applies the items of a "task.progress" event to `tasks` in order; true when at least one item
// found a task that is still running or waiting (the list then changed or was reset to
// downloading).
bool merge_progress_items(std::vector<protocol::RemoteTaskDto>& tasks, const boost::json::value* items);

// Replaces the first task with the same id, or appends `task` at the end.
void upsert_remote_task(std::vector<protocol::RemoteTaskDto>& tasks, protocol::RemoteTaskDto task);

// The devices of a roster answer in answer order, leaving out (and warning about) each element
// that does not read; empty when the answer holds no array where the list belongs.
std::vector<protocol::CloudDevice> decode_device_roster(const boost::json::value& answer);

// At most `limit` characters (code points, never a split UTF-8 sequence) of `text`.
std::string cut_to_characters(std::string_view text, std::size_t limit);

// Whether a directory that passed `usable_save_dir` may be chosen for this device by another
// device: it lies in one of `roots` (the home directory, the engine's default save directory)
// with no part below the root that begins with ".", judged both on the text and on the real
// path of its longest existing part, so a symbolic link cannot lead out. Touches the file system
// (never changes it): run on the blocking pool.
bool save_dir_within_roots(const std::string& dir, const std::vector<std::string>& roots);

}  // namespace quorvale::agent::remote
