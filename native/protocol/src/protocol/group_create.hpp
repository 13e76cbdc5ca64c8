// group_create.hpp: the records of the daemon calls that preview a source address and create a
// group of downloads from it. Every member is written, empty texts and lists included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/create_task.hpp"
#include "protocol/record.hpp"

namespace quorvale::protocol {

// One item of a group, as the daemon's resolver named it.
struct GroupItemRequest {
    std::string resolver_item;
    std::string file_name;
    std::string rel_path;
    // Zero is also what a left-out size reads as, so after reading the two cases cannot be told
    // apart.
    std::int64_t size = 0;

    bool operator==(const GroupItemRequest&) const = default;
    QUORVALE_JSON_CODEC(GroupItemRequest);

    static constexpr auto json_record() {
        using R = GroupItemRequest;
        // The first two members are required: {"resolverItem": "a", "fileName": "b.bin"} reads
        // with an empty rel_path and size 0. Those defaults are still written out when the item is
        // sent on.
        return record("GroupItemRequest",
                      field("resolverItem", &R::resolver_item),
                      field("fileName", &R::file_name),
                      field("relPath", &R::rel_path, or_default),
                      field("size", &R::size, or_default));
    }
};

// The params of "daemon.group.create". Every member has a default, so {} and [] both read.
struct CreateGroupRequest {
    std::string source_url;
    std::string group_name;
    std::string save_dir;
    std::string queue_id;
    // Zero is what a request without "segments" carries; the record passes it on and gives it no
    // meaning of its own.
    std::int32_t segments = 0;
    std::string cookies;
    std::string referrer;
    std::string user_agent;
    std::string proxy_url;
    HeaderMap extra_headers;
    bool ignore_tls_errors = false;
    bool start_paused = false;
    // May be empty, so a request that reads well does not yet name anything to download.
    std::vector<GroupItemRequest> items;

    bool operator==(const CreateGroupRequest&) const = default;
    QUORVALE_JSON_CODEC(CreateGroupRequest);

    static constexpr auto json_record() {
        using R = CreateGroupRequest;
        // The array form fills from the front: ["s", "g"] sets source_url and group_name and
        // leaves the other members at their defaults. Inserting a field in the middle would move
        // later values into the wrong members. The defaults stop at this level: {"items": [{}]}
        // still fails, because an item needs its resolverItem and fileName.
        return record("CreateGroupRequest",
                      field("sourceUrl", &R::source_url, or_default),
                      field("groupName", &R::group_name, or_default),
                      field("saveDir", &R::save_dir, or_default),
                      field("queueId", &R::queue_id, or_default),
                      field("segments", &R::segments, or_default),
                      field("cookies", &R::cookies, or_default),
                      field("referrer", &R::referrer, or_default),
                      field("userAgent", &R::user_agent, or_default),
                      field("proxyUrl", &R::proxy_url, or_default),
                      field("extraHeaders", &R::extra_headers, or_default),
                      field("ignoreTlsErrors", &R::ignore_tls_errors, or_default),
                      field("startPaused", &R::start_paused, or_default),
                      field("items", &R::items, or_default));
    }
};

// The result of "daemon.group.create".
struct CreateGroupResponse {
    std::string group_id;

    bool operator==(const CreateGroupResponse&) const = default;
    QUORVALE_JSON_CODEC(CreateGroupResponse);

    static constexpr auto json_record() {
        // Required, so an answer without an id is a read error and does not pass as a group with
        // an empty id.
        return record("CreateGroupResponse", field("groupId", &CreateGroupResponse::group_id));
    }
};

// The params of "daemon.group.resolvePreview".
struct ResolvePreviewRequest {
    std::string url;
    std::string cookies;
    std::string referrer;
    std::string user_agent;
    HeaderMap extra_headers;

    bool operator==(const ResolvePreviewRequest&) const = default;
    QUORVALE_JSON_CODEC(ResolvePreviewRequest);

    static constexpr auto json_record() {
        using R = ResolvePreviewRequest;
        // Only the address is required, so unlike CreateGroupRequest this one does not read from
        // {} or []. The remaining members describe how to make the request and read as empty when
        // left out.
        return record("ResolvePreviewRequest",
                      field("url", &R::url),
                      field("cookies", &R::cookies, or_default),
                      field("referrer", &R::referrer, or_default),
                      field("userAgent", &R::user_agent, or_default),
                      field("extraHeaders", &R::extra_headers, or_default));
    }
};

// One of the choices listed in PreviewItemDto::variants. It is declared first because that
// record's vector and its defaulted comparison use it.
struct PreviewVariantDto {
    std::string id;
    std::string label;
    std::int64_t size = 0;

    bool operator==(const PreviewVariantDto&) const = default;
    QUORVALE_JSON_CODEC(PreviewVariantDto);

    static constexpr auto json_record() {
        using R = PreviewVariantDto;
        // All three are required, the size too: a variant of size 0 has to say so.
        return record("PreviewVariantDto", field("id", &R::id), field("label", &R::label), field("size", &R::size));
    }
};

// One item that the source address resolved to; it may have no variants, but says so.
struct PreviewItemDto {
    std::string id;
    std::string name;
    std::string path;
    std::int64_t size = 0;
    // An item without variants sends an empty list. Leaving the member out is a read error, as its
    // field has no or_default.
    std::vector<PreviewVariantDto> variants;

    bool operator==(const PreviewItemDto&) const = default;
    QUORVALE_JSON_CODEC(PreviewItemDto);

    static constexpr auto json_record() {
        using R = PreviewItemDto;
        // Here "path" and "size" are required, while the matching relPath and size of
        // GroupItemRequest may be left out. An item copied from a preview into a creation request
        // thus has both at hand.
        return record("PreviewItemDto",
                      field("id", &R::id),
                      field("name", &R::name),
                      field("path", &R::path),
                      field("size", &R::size),
                      field("variants", &R::variants));
    }
};

// The result of "daemon.group.resolvePreview". `error` is the daemon's text, empty when none.
struct ResolvePreviewResponse {
    std::string name;
    std::string source_url;
    // Look at this before using items: a preview that failed can still read as a complete record,
    // with its text here.
    std::string error;
    std::vector<PreviewItemDto> items;

    bool operator==(const ResolvePreviewResponse&) const = default;
    QUORVALE_JSON_CODEC(ResolvePreviewResponse);

    static constexpr auto json_record() {
        using R = ResolvePreviewResponse;
        // An answer of only "name" and "sourceUrl" reads, with an empty error and no items. An
        // answer of only "error" does not, because the first two are required even when the
        // preview failed.
        return record("ResolvePreviewResponse",
                      field("name", &R::name),
                      field("sourceUrl", &R::source_url),
                      field("error", &R::error, or_default),
                      field("items", &R::items, or_default));
    }
};

}  // namespace quorvale::protocol
