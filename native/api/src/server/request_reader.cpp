// request_reader.cpp: the refusal reply and the text-map body.
#include "server/request_reader.hpp"

#include "protocol/codec.hpp"

namespace quorvale::api::api_server {

// Turns a failed body read into the 400 reply that names the route's prefix, and reads bodies made
// only of text pairs.
http::HttpResponse body_refusal(std::string_view prefix, const ErrorBase& error) {
    return api_json::message_response(400, false, std::string(prefix) + error.display());
}

// The error side is already a finished reply, so a route can return it unchanged.
Result<std::map<std::string, std::string>, http::HttpResponse> read_text_map(std::string_view body,
                                                                            std::string_view prefix) {
    auto read = protocol::from_json<std::map<std::string, std::string>>(body);
    if (!read.ok()) return Err(body_refusal(prefix, read.error()));
    return std::move(read).value();
}

}  // namespace quorvale::api::api_server
