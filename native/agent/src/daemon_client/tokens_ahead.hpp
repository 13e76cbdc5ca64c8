// tokens_ahead.hpp: reading a table load's answers off the link with the tokens of the large texts
// waiting behind the one being read made meanwhile on the blocking pool. Making a page's tokens
// takes longer than reading its rows off them; done one page after another on the link's task, it
// was most of a large load.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "async/task.hpp"
#include "daemon_client/link_socket.hpp"
#include "protocol/tape_reuse.hpp"

namespace quorvale::agent::daemon_client {

// One message of the link, with the tokens of its text when they were made ahead.
struct AheadMessage {
    LinkMessage message;
    std::optional<protocol::TextTokens> tokens;
};

// TokensAhead: reads a link in order, keeping up to `ahead` of the messages already read behind the
// one handed out, and has the tokens of each such text that may be a table page made on the
// blocking pool. A message is never lost or reordered: a job holds its message until it ends, and
// one still running when this goes finishes on its own and drops what it holds.
class TokensAhead {
public:
    // Texts shorter than this are read where they are: the trip to the pool costs more.
    static constexpr std::size_t kWorthMaking = 16 * 1024;

    TokensAhead(LinkSocket& socket, std::size_t ahead) : socket_(socket), ahead_(ahead) {}
    TokensAhead(const TokensAhead&) = delete;
    TokensAhead& operator=(const TokensAhead&) = delete;

    // The next message of the link.
    net::awaitable<AheadMessage> read();
    // The token room of tokens read, for the texts after.
    void give_back(std::vector<protocol::Token> room);
    // The messages read and not yet handed out, in order, once their jobs have ended: the reading
    // is over, and the rest of the link belongs to whoever reads it next.
    net::awaitable<std::vector<LinkMessage>> rest();

private:
    using Waiting = std::variant<LinkMessage, async::JoinHandle<AheadMessage>>;

    // Takes what the link has read already, up to `ahead_` messages, starting the jobs.
    void top_up(const async::Executor& executor);

    LinkSocket& socket_;
    const std::size_t ahead_;
    std::deque<Waiting> waiting_;
    // Whether the last message taken ended the link: the link hands it out again on every read.
    bool ended_ = false;
    std::vector<std::vector<protocol::Token>> rooms_;
};

}  // namespace quorvale::agent::daemon_client
