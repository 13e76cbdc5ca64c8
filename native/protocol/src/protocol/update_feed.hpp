// update_feed.hpp: what the update service reads from an update site (the release feed and the
// changelog) and the record of an install in progress that it keeps on disk.
// All of them are read straight from the bytes of the reply or the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "protocol/record.hpp"

namespace quorvale::protocol {

// The release of one product component. `assets` holds the packages by package key, each entry
// whatever the site sent; the update service decides which entries qualify.
struct RawComponent {
    std::string version;  // empty: the component has no release
    std::string tag;
    json::object assets;

    bool operator==(const RawComponent&) const = default;
    QUORVALE_JSON_CODEC(RawComponent);

    static constexpr auto json_record() {
        using R = RawComponent;
        return record("RawComponent", field("version", &R::version, or_default), field("tag", &R::tag, or_default),
                      field("assets", &R::assets, or_default));
    }
};

// The release feed: the "app" component's members stand at the top level beside the "server"
// and "mobile" components. Only the object form is accepted.
struct RawRelease {
    RawComponent app;
    std::optional<RawComponent> server;
    std::optional<RawComponent> mobile;

    bool operator==(const RawRelease&) const = default;
    [[nodiscard]] static Result<RawRelease, ReadError> from_json(std::string_view text);

    // The feed's own form (see update_feed.cpp); it is never written.
    static constexpr bool json_custom = true;
    static bool json_read(const ValueNode& node, RawRelease& out, ReadContext& ctx);
    static bool json_read(const TapeNode& node, RawRelease& out, ReadContext& ctx);
};

struct ChangelogRelease {
    std::string version;
    std::string published_at;
    std::string body;

    bool operator==(const ChangelogRelease&) const = default;
    QUORVALE_JSON_CODEC(ChangelogRelease);

    static constexpr auto json_record() {
        using R = ChangelogRelease;
        return record("ChangelogRelease", field("version", &R::version, or_default),
                      field("published_at", &R::published_at, or_default), field("body", &R::body, or_default));
    }
};

struct ChangelogResponse {
    std::vector<ChangelogRelease> releases;

    bool operator==(const ChangelogResponse&) const = default;
    QUORVALE_JSON_CODEC(ChangelogResponse);

    static constexpr auto json_record() {
        return record("ChangelogResponse", field("releases", &ChangelogResponse::releases, or_default));
    }
};

// `pending.json`: written just before an install replaces the application, checked at the next
// start to learn whether the install took effect.
struct PendingRecord {
    std::string target_version;
    std::string from_version;
    std::string asset_name;
    std::uint64_t created_at_ms = 0;
    std::string channel;

    bool operator==(const PendingRecord&) const = default;
    QUORVALE_JSON_CODEC(PendingRecord);

    // The file's text: indented by two spaces, one member a line, no line feed at the end.
    std::string to_file_text() const;

    static constexpr auto json_record() {
        using R = PendingRecord;
        return record("PendingRecord", field("targetVersion", &R::target_version),
                      field("fromVersion", &R::from_version), field("assetName", &R::asset_name),
                      field("createdAtMs", &R::created_at_ms), field("channel", &R::channel, or_default));
    }
};

}  // namespace quorvale::protocol
