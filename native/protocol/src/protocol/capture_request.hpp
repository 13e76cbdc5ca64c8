// capture_request.hpp: task-creation and preview requests assembled from a download offered from outside.
// Header names are compared ignoring ASCII case only; the capture methods' params are in gateway_params.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/create_task.hpp"
#include "protocol/download_request.hpp"
#include "protocol/group_create.hpp"
#include "protocol/record.hpp"
#include "base/text.hpp"

namespace quorvale::protocol {

// ---------------------------------------------------------------------------------------------
// One task creation as handed to "daemon.task.create"

// Where to save a download of one category. Only `match_mode` is always written.
struct CategoryRouteRule {
    std::string match_mode;
    std::vector<std::string> extensions;
    std::string regex_pattern;
    std::string save_dir;

    bool operator==(const CategoryRouteRule&) const = default;
    QUORVALE_JSON_CODEC(CategoryRouteRule);

    static constexpr auto json_record() {
        using R = CategoryRouteRule;
        constexpr Rule kUnlessEmpty = or_default | omit_default;
        return record("CategoryRouteRule",
                      field("matchMode", &R::match_mode),
                      field("extensions", &R::extensions, kUnlessEmpty),
                      field("regexPattern", &R::regex_pattern, kUnlessEmpty),
                      field("saveDir", &R::save_dir, kUnlessEmpty));
    }
};

// The routing of a download by its category; nothing in it is trimmed or checked here.
struct CategoryRoute {
    std::vector<CategoryRouteRule> rules;
    std::string other_dir;  // for downloads no rule takes

    bool operator==(const CategoryRoute&) const = default;
    QUORVALE_JSON_CODEC(CategoryRoute);

    static constexpr auto json_record() {
        using R = CategoryRoute;
        return record("CategoryRoute", field("rules", &R::rules),
                      field("otherDir", &R::other_dir, or_default | omit_default));
    }
};

// The params of "daemon.task.create": the request nested under "request", then the call's own
// members, each absent one left out.
struct TaskCreationCall {
    CreateTaskRequest request;
    std::optional<std::string> torrent_blob_id;
    bool unattended = false;
    std::optional<std::int64_t> hint_file_size;
    std::optional<std::string> name_hint;
    std::optional<CategoryRoute> category_route;

    bool operator==(const TaskCreationCall&) const = default;
    QUORVALE_JSON_CODEC(TaskCreationCall);

    static constexpr auto json_record() {
        using R = TaskCreationCall;
        return record("TaskCreationCall",
                      field("request", &R::request),
                      field("torrentBlobId", &R::torrent_blob_id, or_default),
                      field("unattended", &R::unattended),
                      field("hintFileSize", &R::hint_file_size, or_default),
                      field("nameHint", &R::name_hint, or_default),
                      field("categoryRoute", &R::category_route, or_default));
    }
};

// ---------------------------------------------------------------------------------------------
// Helpers of the assembly, shared with the capture entry

// Header names compared ignoring ASCII letter case only; names of different lengths never match.
bool header_name_matches(std::string_view a, std::string_view b);

// Removes every header whose name matches `name`.
void remove_headers_named(HeaderMap& headers, std::string_view name);

// Replaces any authorization header by "Authorization: Basic base64(user:password)" when `user`
// is not empty (it is not trimmed); leaves the map unchanged otherwise.
void add_basic_auth(HeaderMap& headers, std::string_view user, std::string_view password);

}  // namespace quorvale::protocol
