// reply.hpp: the few reply shapes every route answers with, the host-error table, and the compact
// member writers through which the API writes its records straight into a reply buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.hpp"
#include "server/host.hpp"

namespace quorvale::api::api_json {

// {"success":…,"message":…} with content-type application/json and cache-control no-store.
http::HttpResponse message_response(unsigned status, bool success, std::string_view message);
// 401 {"success":false,"message":"unauthorized","reason":…,"serverTime":…}, no-store.
http::HttpResponse link_rejection_reply(LinkRejectReason reason);
// 200 {"taskId":…}, content-type only.
http::HttpResponse task_id_reply(std::string task_id);
// 200 {"ok":true}, content-type only.
http::HttpResponse ok_true();
// A JSON body already written, 200 with content-type only.
http::HttpResponse json_reply(std::string body);
// The reply of a failed host operation; logs Unavailable at WARN and Internal at ERROR first.
http::HttpResponse host_error_response(ApiHostError error);

// Whole seconds since the epoch, 0 for a clock before it.
std::uint64_t server_time_secs();

// Member writers: a comma unless the member opens its object, the key, a colon, the value.
void field_bool(std::string& out, std::string_view key, bool value);
void field_string(std::string& out, std::string_view key, std::string_view value);
void field_opt_string(std::string& out, std::string_view key, const std::optional<std::string>& value);
void field_u64(std::string& out, std::string_view key, std::uint64_t value);
void field_i64(std::string& out, std::string_view key, std::int64_t value);
void field_i32(std::string& out, std::string_view key, std::int32_t value);
void field_string_list(std::string& out, std::string_view key, const std::vector<std::string>& values);
// `pathStyle`: "windows" (0), "posix" (1), "unknown" (any other code).
void field_path_style(std::string& out, std::uint8_t code);
// A number, or null when absent or not finite.
void field_opt_f64(std::string& out, std::string_view key, std::optional<double> value);
void field_opt_f32(std::string& out, std::string_view key, std::optional<float> value);

}  // namespace quorvale::api::api_json
