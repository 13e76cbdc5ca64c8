// answers.hpp: reading every answer of another device that is not a sealed success: the error
// form agents send each other, and whatever a web server, proxy or gateway on the address sends.
// The nine pairing texts come back as the same pairing error; a foreign endpoint is named as such.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "link/errors.hpp"

namespace quorvale::link::wire {

// An HTTP answer as the transport received it.
struct PeerAnswer {
    unsigned status = 0;
    std::optional<std::string> location;  // the Location header, when there was one
    std::string body;
    std::optional<std::string> body_error;  // why the body could not be read, when it could not
    // Every header as received (a sealed answer is told by its X-QuorLink-Enc).
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(unsigned status);

// The error of a non-2xx answer.
LinkError decode_peer_response(const PeerAnswer& answer);
// Whether `error` is the peer's answer that it does not know this device (401, reason
// "notPaired"). Nobody vouches for such an answer: it may be shown, never acted on alone.
bool answered_not_paired(const LinkError& error);

// The JSON body of a 2xx answer of an unsealed exchange.
[[nodiscard]] Result<boost::json::value, LinkError> read_json_reply(const PeerAnswer& answer);

// The same, read into the record T the exchange expects.
template <typename T>
[[nodiscard]] Result<T, LinkError> read_json_reply(const PeerAnswer& answer);

// The refusal of a 2xx body that does not read as the expected record.
LinkError body_not_json(unsigned status);

template <typename T>
Result<T, LinkError> read_json_reply(const PeerAnswer& answer) {
    if (answer.body_error) return Err(link_error(LinkErrc::io, *answer.body_error));
    auto record = T::from_json(answer.body);
    if (!record) return Err(body_not_json(answer.status));
    return std::move(record).value();
}

}  // namespace quorvale::link::wire
