// create_task.hpp: the request that creates one download task on the daemon, and its HTTP body.
// Only `url` is required, and may be empty; the value form always holds all twenty members.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/record.hpp"

namespace quorvale::protocol {

// HTTP header names to values, carried as given: no case folding, no check of names or values.
using HeaderMap = std::map<std::string, std::string>;

// The body of the HTTP request a download sends; tagged by "kind" among the variant's members.
struct RequestBody {
    struct FormData {
        std::map<std::string, std::vector<std::string>> fields;  // a field may have no value or several
        bool operator==(const FormData&) const = default;
        static constexpr auto json_record() {
            return record("variant RequestBody::FormData", field("fields", &FormData::fields));
        }
    };
    struct Urlencoded {
        std::string raw;  // the whole URL-encoded text, sent unchanged
        bool operator==(const Urlencoded&) const = default;
        static constexpr auto json_record() {
            return record("variant RequestBody::Urlencoded", field("raw", &Urlencoded::raw));
        }
    };
    struct Raw {
        std::string bytes_b64;
        std::optional<std::string> content_type;
        bool operator==(const Raw&) const = default;
        static constexpr auto json_record() {
            return record("variant RequestBody::Raw", field("bytesB64", &Raw::bytes_b64),
                          field("contentType", &Raw::content_type, or_default | null_if_absent));
        }
    };

    std::variant<FormData, Urlencoded, Raw> value;

    bool operator==(const RequestBody&) const = default;
    QUORVALE_JSON_CODEC(RequestBody);

    static constexpr auto json_union() {
        // Its array form reads ({"kind"} first, then the variant's members by position) everywhere
        // but in the management API's request bodies, which take it as an object only.
        return internally_tagged("RequestBody", "kind", &RequestBody::value, {"formData", "urlencoded", "raw"})
            .only_objects_in_requests();
    }
};

struct DownloadRequest;
struct ResolvePreviewRequest;
struct TaskCreationCall;

struct CreateTaskRequest {
    std::string url;
    std::string file_name;
    std::string save_dir;
    std::int32_t segments = 0;  // 0: no segment count asked for
    std::string cookies;
    std::string referrer;
    std::string proxy_url;
    std::string user_agent;
    std::string queue_id;
    std::string checksum;
    bool ignore_tls_errors = false;
    std::optional<HeaderMap> headers;
    std::optional<std::string> torrent_b64;
    std::optional<std::string> method;
    std::optional<RequestBody> body;
    std::optional<std::string> audio_url;
    bool start_paused = false;
    std::string http_user;
    std::string http_password;
    bool save_site_auth = false;

    // A request with only the address, the file name and the folder ("" for the daemon's choice),
    // as a download that another device or the cloud sent is created.
    [[nodiscard]] static CreateTaskRequest plain(std::string url, std::string file_name = {}, std::string save_dir = {}) {
        CreateTaskRequest request;
        request.url = std::move(url);
        request.file_name = std::move(file_name);
        request.save_dir = std::move(save_dir);
        return request;
    }

    bool operator==(const CreateTaskRequest&) const = default;
    QUORVALE_JSON_CODEC(CreateTaskRequest);

    static constexpr auto json_record() {
        using R = CreateTaskRequest;
        constexpr Rule kOptional = or_default | null_if_absent;
        return record("CreateTaskRequest",
                      field("url", &R::url),
                      field("fileName", &R::file_name, or_default),
                      field("saveDir", &R::save_dir, or_default),
                      field("segments", &R::segments, or_default),
                      field("cookies", &R::cookies, or_default),
                      field("referrer", &R::referrer, or_default),
                      field("proxyUrl", &R::proxy_url, or_default),
                      field("userAgent", &R::user_agent, or_default),
                      field("queueId", &R::queue_id, or_default),
                      field("checksum", &R::checksum, or_default),
                      field("ignoreTlsErrors", &R::ignore_tls_errors, or_default),
                      field("headers", &R::headers, kOptional),
                      field("torrentB64", &R::torrent_b64, kOptional),
                      field("method", &R::method, kOptional),
                      field("body", &R::body, kOptional),
                      field("audioUrl", &R::audio_url, kOptional),
                      field("startPaused", &R::start_paused, or_default),
                      field("httpUser", &R::http_user, or_default),
                      field("httpPassword", &R::http_password, or_default),
                      field("saveSiteAuth", &R::save_site_auth, or_default));
    }

    // Defined in capture_request.cpp, which holds the capture assembly.
    // Lays a pending capture over the client's request: the task creation to hand to the daemon.
    [[nodiscard]] static TaskCreationCall apply_capture(DownloadRequest capture, CreateTaskRequest request);
    // The preview request for the same address, with the request's own Basic authorization.
    [[nodiscard]] static ResolvePreviewRequest into_preview_request(CreateTaskRequest request);
};

}  // namespace quorvale::protocol
