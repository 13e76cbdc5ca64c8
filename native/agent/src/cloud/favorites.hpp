// favorites.hpp: the three answers of the cloud's plugin-favourite endpoints.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/record.hpp"

namespace quorvale::agent::cloud {

// How many accounts marked each plugin; a key given twice keeps its later count.
struct FavoriteCountsBody {
    std::map<std::string, std::uint64_t> counts;

    bool operator==(const FavoriteCountsBody&) const = default;
    QUORVALE_JSON_CODEC(FavoriteCountsBody);

    static constexpr auto json_record() {
        using namespace protocol;
        return record("FavoriteCountsBody", field("counts", &FavoriteCountsBody::counts, or_default));
    }
};

// The signed-in user's favourites, in the server's order.
struct FavoriteMineBody {
    std::vector<std::string> plugin_ids;

    bool operator==(const FavoriteMineBody&) const = default;
    QUORVALE_JSON_CODEC(FavoriteMineBody);

    static constexpr auto json_record() {
        using namespace protocol;
        return record("FavoriteMineBody", field("pluginIds", &FavoriteMineBody::plugin_ids, or_default));
    }
};

// The answer of a mark or unmark, passed on as the server wrote it.
struct PluginFavoriteResultDto {
    std::string plugin_id;
    bool favorited = false;
    std::uint64_t count = 0;

    bool operator==(const PluginFavoriteResultDto&) const = default;
    QUORVALE_JSON_CODEC(PluginFavoriteResultDto);

    static constexpr auto json_record() {
        using namespace protocol;
        using R = PluginFavoriteResultDto;
        return record("PluginFavoriteResultDto", field("pluginId", &R::plugin_id), field("favorited", &R::favorited),
                      field("count", &R::count));
    }
};

}  // namespace quorvale::agent::cloud
