// rss.hpp: the daemon's RSS sources and items as they travel between the daemon, the agent and
// its clients. Every reader drops members it does not declare, so what leaves the agent carries
// exactly the declared members, in their order, whatever the sender added.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/record.hpp"

namespace quorvale::protocol {

// One RSS subscription. Only `url` must be present when read; every other member takes the
// default below, so a source a client or the daemon sends with a few members leaves with all 30.
// The daemon gives the members their effect; the agent only carries them.
struct RssSourceDto {
    std::string source_id;
    std::string provider_id = "rss";
    std::string provider_config;  // opaque to the agent
    std::string url;
    std::string name;
    bool enabled = true;
    bool auto_download = true;
    bool start_paused = false;
    std::string queue_id;
    std::string save_dir;
    std::int32_t interval_minutes = 0;  // 0: the daemon's default
    std::string include_pattern;
    std::string exclude_pattern;
    bool use_regex = false;
    bool smart_episode = false;
    std::int64_t size_min_bytes = 0;
    std::int64_t size_max_bytes = 0;
    bool send_referer = true;
    bool notify_on_download = true;
    std::int32_t max_per_fetch = 0;
    std::string cookies;
    std::string user_agent;
    std::string proxy_url;
    std::int64_t last_fetch_at = 0;
    std::int64_t last_success_at = 0;
    std::string last_error;
    std::int32_t fail_count = 0;
    bool seeded = false;
    std::int32_t position = 0;
    std::int32_t unread_count = 0;

    bool operator==(const RssSourceDto&) const = default;
    QUORVALE_JSON_CODEC(RssSourceDto);

    static constexpr auto json_record() {
        using R = RssSourceDto;
        return record("RssSourceDto",
                      field("sourceId", &R::source_id, or_default),
                      field("providerId", &R::provider_id, or_default),
                      field("providerConfig", &R::provider_config, or_default),
                      field("url", &R::url),
                      field("name", &R::name, or_default),
                      field("enabled", &R::enabled, or_default),
                      field("autoDownload", &R::auto_download, or_default),
                      field("startPaused", &R::start_paused, or_default),
                      field("queueId", &R::queue_id, or_default),
                      field("saveDir", &R::save_dir, or_default),
                      field("intervalMinutes", &R::interval_minutes, or_default),
                      field("includePattern", &R::include_pattern, or_default),
                      field("excludePattern", &R::exclude_pattern, or_default),
                      field("useRegex", &R::use_regex, or_default),
                      field("smartEpisode", &R::smart_episode, or_default),
                      field("sizeMinBytes", &R::size_min_bytes, or_default),
                      field("sizeMaxBytes", &R::size_max_bytes, or_default),
                      field("sendReferer", &R::send_referer, or_default),
                      field("notifyOnDownload", &R::notify_on_download, or_default),
                      field("maxPerFetch", &R::max_per_fetch, or_default),
                      field("cookies", &R::cookies, or_default),
                      field("userAgent", &R::user_agent, or_default),
                      field("proxyUrl", &R::proxy_url, or_default),
                      field("lastFetchAt", &R::last_fetch_at, or_default),
                      field("lastSuccessAt", &R::last_success_at, or_default),
                      field("lastError", &R::last_error, or_default),
                      field("failCount", &R::fail_count, or_default),
                      field("seeded", &R::seeded, or_default),
                      field("position", &R::position, or_default),
                      field("unreadCount", &R::unread_count, or_default));
    }
};

// The item revision of every source, by source id. std::map keeps the ids in ascending byte
// order (char_traits<char> compares as unsigned bytes), so the written member does not depend on
// the order in which the revisions arrived.
using RssItemRevisions = std::map<std::string, std::uint64_t>;

// One item of a source's feed. Every member is required and always written; the engine owns the
// meaning of `status`, `reason` and `episode_key`.
struct RssItemDto {
    std::string source_id;
    std::string guid;
    std::string title;
    std::string link;
    std::string enclosure_url;
    std::int64_t enclosure_length = 0;
    std::int64_t pub_date = 0;
    std::int64_t fetched_at = 0;
    std::int32_t status = 0;
    std::string task_id;
    std::string episode_key;
    std::string reason;

    bool operator==(const RssItemDto&) const = default;
    QUORVALE_JSON_CODEC(RssItemDto);

    static constexpr auto json_record() {
        using R = RssItemDto;
        return record("RssItemDto",
                      field("sourceId", &R::source_id),
                      field("guid", &R::guid),
                      field("title", &R::title),
                      field("link", &R::link),
                      field("enclosureUrl", &R::enclosure_url),
                      field("enclosureLength", &R::enclosure_length),
                      field("pubDate", &R::pub_date),
                      field("fetchedAt", &R::fetched_at),
                      field("status", &R::status),
                      field("taskId", &R::task_id),
                      field("episodeKey", &R::episode_key),
                      field("reason", &R::reason));
    }
};

// The result of "daemon.rss.validate": a feed checked before it is subscribed. A non-empty
// `error` is part of a successful answer.
struct RssValidateResponse {
    std::string url;
    std::string feed_title;
    std::vector<RssItemDto> items;
    std::string error;

    bool operator==(const RssValidateResponse&) const = default;
    QUORVALE_JSON_CODEC(RssValidateResponse);

    static constexpr auto json_record() {
        using R = RssValidateResponse;
        return record("RssValidateResponse",
                      field("url", &R::url),
                      field("feedTitle", &R::feed_title),
                      field("items", &R::items),
                      field("error", &R::error));
    }
};

}  // namespace quorvale::protocol
