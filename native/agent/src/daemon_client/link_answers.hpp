// link_answers.hpp: reading the answer to one request of a link being opened, keeping the event
// frames that arrive meanwhile. The first table load reads its pages through here, straight from
// their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "daemon_client/handshake.hpp"
#include "daemon_client/link_socket.hpp"
#include "daemon_client/tokens_ahead.hpp"
#include "protocol/table_page.hpp"
#include "protocol/tape.hpp"
#include "protocol/tape_reuse.hpp"

namespace quorvale::agent::daemon_client {

// What the link wrote by itself while an answer was read: how many replies, and the first error.
struct Replies {
    std::size_t written = 0;
    std::optional<std::string> error;

    void count(const LinkMessage& message);
};

// How an answer carrying a table page is read: straight from its text into `page`, through the
// tokens made `ahead`, with the token room `spare` and its rows onto `rows` when given; the link's
// auto replies to the texts read are counted in `replies`.
struct PageReading {
    TokensAhead& ahead;
    std::vector<protocol::Token>& spare;
    Replies& replies;
    const protocol::PageRows* rows = nullptr;
    std::optional<protocol::TablePage> page;
};

// Keeps `message` in `events` when it is an event frame: true then, false for any other text.
Result<bool, DaemonConnectError> keep_event(const LinkMessage& message, EventBuffer& events);

// The reading until the answer to request `id`. With `page_reading` given, an answer carrying a
// table page is read into it and the value given back is null.
net::awaitable<Result<json::value, DaemonConnectError>> read_answer(LinkSocket& socket, std::int64_t id,
                                                                    EventBuffer& events,
                                                                    PageReading* page_reading = nullptr);

}  // namespace quorvale::agent::daemon_client
