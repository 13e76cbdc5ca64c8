// group.hpp: a task group of the daemon, a set of tasks created together from one source.
// Groups travel only as the daemon's whole list; the agent carries them and never edits one.
#pragma once

#include <string>

#include "protocol/record.hpp"

namespace quorvale::protocol {

struct GroupDto {
    std::string group_id;
    std::string name;
    std::string source_url;
    std::string save_dir;
    std::string created_at;  // the daemon's own text form

    bool operator==(const GroupDto&) const = default;
    QUORVALE_JSON_CODEC(GroupDto);

    static constexpr auto json_record() {
        using R = GroupDto;
        return record("GroupDto",
                      field("groupId", &R::group_id),
                      field("name", &R::name),
                      field("sourceUrl", &R::source_url),
                      field("saveDir", &R::save_dir),
                      field("createdAt", &R::created_at));
    }
};

}  // namespace quorvale::protocol
