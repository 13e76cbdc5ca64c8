// rss_source.hpp: an RSS source with its thirty members declared. The host and the daemon snapshot
// carry a source as an opaque value; the routes read a body into this record, so that every member
// a client leaves out reaches the engine with its default, and write each listed source through it.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/record.hpp"
#include "protocol/rss.hpp"

namespace quorvale::api {

// Holds one RSS source as typed members and maps them to and from JSON through a single field
// table. A value read through the codec starts from the member initializers, so those initializers
// are the defaults for keys a body leaves out: a body of only a url yields provider "rss", enabled
// true and interval 0. json_record ties each JSON key to its member, the codec reads and writes
// through that table, and to_dto wraps the resulting value in the opaque DTO the host operations
// take. A new member therefore needs both an initializer and a line in the table.
struct RssSourceRecord {
    std::string source_id;
    // The one string with a non-empty initializer; changing it changes which provider a body
    // without providerId ends up with.
    std::string provider_id = "rss";
    std::string provider_config;
    std::string url;
    std::string name;
    // Starts as true, like auto_download, send_referer and notify_on_download, so leaving the key
    // out switches the behaviour on; a client has to send false to turn it off.
    bool enabled = true;
    bool auto_download = true;
    bool start_paused = false;
    std::string queue_id;
    std::string save_dir;
    std::int32_t interval_minutes = 0;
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
    // This and the other state members, such as fail_count and unread_count, sit in the same table
    // as the settings, so a body that names them sets them too.
    std::int64_t last_fetch_at = 0;
    std::int64_t last_success_at = 0;
    std::string last_error;
    std::int32_t fail_count = 0;
    bool seeded = false;
    std::int32_t position = 0;
    std::int32_t unread_count = 0;

    // Compares the state members along with the settings: two sources with the same url but a
    // different unread_count are unequal.
    bool operator==(const RssSourceRecord&) const = default;
    // Only declares the codec; rss_source.cpp defines it with the matching IMPL macro, so the
    // templates are not instantiated in each file that includes this header.
    QUORVALE_JSON_CODEC(RssSourceRecord);

    static constexpr auto json_record() {
        using R = RssSourceRecord;
        using protocol::field;
        using protocol::or_default;
        // The record goes by the DTO's name, not the struct's. url is the only field without
        // or_default, so the table offers no fallback for it.
        return protocol::record("RssSourceDto",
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

    // The opaque form the host carries: all thirty members, in declaration order.
    protocol::RssSourceDto to_dto() const { return protocol::RssSourceDto{to_value()}; }
};

}  // namespace quorvale::api
