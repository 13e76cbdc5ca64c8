// errors.hpp: the fixed forms of a failed cloud call, the decoding of the cloud's error bodies and
// the table from the cloud's codes to the reasons clients see.
// The error record itself is the gateway's, so that every layer passes the same value on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ports/cloud_errors.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::cloud {

using CloudError = ports::CloudError;

// The reason of a cloud code, compared exactly (case and length); none for any other text.
std::optional<protocol::ErrorReason> reason_for_code(std::string_view code);

// The status number with its standard reason phrase ("200 OK"), or "<unknown status code>".
std::string status_text(unsigned status);

// Nothing reached the cloud, or its answer could not be read to the end.
CloudError transport_error(std::string message);
// The shared HTTP client could not be built.
CloudError client_construction_error(const std::string& detail);
// A success answer that is not JSON: the status and the parser's message.
CloudError undecodable_answer(unsigned status, const std::string& parser_message);
// An answer value that is not the record the call expects.
CloudError invalid_response(std::string message);
CloudError authentication_required();
CloudError session_changed();
CloudError invalid_argument(std::string message);
CloudError persistence_error(const std::string& store_error);

// The error of an answer with a non-success status and this body. Never fails: a body that is
// not {code, message} gives the status and an excerpt of at most 200 characters.
CloudError decode_error_body(unsigned status, std::string_view body);

}  // namespace quorvale::agent::cloud
