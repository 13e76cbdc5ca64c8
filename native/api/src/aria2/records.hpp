// records.hpp: the agent's tasks in the terms aria2 clients use: GIDs, the session id, the status,
// file, URI and option objects, the options of a download being added and the global option table
// with its value normalisers. Pure functions over plain records; only the session id is kept.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "protocol/create_task.hpp"
#include "protocol/task.hpp"

namespace quorvale::api::aria2 {

namespace json = boost::json;

// The version the agent reports itself as.
inline constexpr std::string_view kVersion = "1.37.0";

// A task id with every "-" removed and A to Z lowercased; the GID is its first 16 characters.
std::string normalise_gid(std::string_view text);
std::string gid_for_task(std::string_view task_id);
// Whether the task's normalised id begins with `gid` (already normalised).
bool task_matches_gid(const protocol::TaskDto& task, std::string_view gid);
// The first task from `from` on whose normalised id starts with `gid`; `tasks.end()` when none.
std::vector<protocol::TaskDto>::const_iterator next_task_with_gid_prefix(std::vector<protocol::TaskDto>::const_iterator from,
                                                                         std::vector<protocol::TaskDto>::const_iterator end,
                                                                         std::string_view gid);

// 40 hexadecimal digits drawn once per process.
const std::string& session_id();

std::string_view status_word(std::int32_t status) noexcept;
std::string decimal(std::int64_t number);
json::object status_record(const protocol::TaskDto& task, std::int64_t download_speed, std::int64_t upload_speed);
json::object file_record(const protocol::TaskDto& task);
json::array uri_list(std::string_view url);
json::object task_option_record(const protocol::TaskDto& task);
// The object reduced to the members named in `keys`, in the object's order; unchanged when
// `keys` is empty or the value is no object.
json::value filter_keys(json::value value, std::span<const std::string> keys);
// The string elements of an array value; empty for anything else.
std::vector<std::string> string_list(const json::value* value);
std::string_view negative_num_message() noexcept;

// The options of a download being added.
struct Aria2TaskOptions {
    std::string out;
    std::string dir;
    std::string referer;
    std::string cookie;
    std::string proxy;
    std::string user_agent;
    std::string checksum;
    std::string http_user;
    std::string http_passwd;
    std::optional<protocol::HeaderMap> headers;
    std::int32_t split = 0;
    bool ignore_tls_errors = false;
    bool pause = false;
};

// The options object a client passed with a new download; a refusal text otherwise.
Result<Aria2TaskOptions, std::string> parse_task_options(const json::object* options);

// One row of the global option table.
struct Aria2GlobalOption {
    std::string_view option;
    std::string_view config_key;
    Result<std::string, std::string> (*normalise)(std::string_view text);
    std::string_view fallback;
};

std::span<const Aria2GlobalOption> global_option_table() noexcept;

Result<std::string, std::string> normalise_text(std::string_view text);
Result<std::string, std::string> normalise_integer(std::string_view text);
Result<std::string, std::string> normalise_unit_size(std::string_view text);
Result<std::string, std::string> normalise_boolean(std::string_view text);

// Daemon configuration key to normalised text for the table's options found as strings.
Result<std::map<std::string, std::string>, std::string> global_options_to_config(const json::object& options);

}  // namespace quorvale::api::aria2
