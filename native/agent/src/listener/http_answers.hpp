// http_answers.hpp: the HTTP side of one listener connection below its loop: reading what is
// buffered into the parser, and writing answers, streamed answers and refusals.
// Internal to the listener's Beast sources; every write here runs under kRequestTimeout.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "listener/beast_io.hpp"
#include "listener/router.hpp"

namespace quorvale::agent::listener::detail {

// The request as routes see it, without its body (read later, and only for a route that takes one).
HttpRequest head_of(const http::request<http::string_body>& request, const SocketAddress& peer);

http::response<http::string_body> to_response(HttpResponse response, unsigned version, bool keep_alive, bool head);

// The head of an answer as the Beast serializer of `to_response` would write it, made without
// Beast's fields, for the answers that every request of a busy client waits on: HTTP/1.1, a body
// of its own, no header that the framing decides (length, coding, connection) and no value with
// white space at its ends. Nothing for any other answer, which goes through `to_response`.
std::optional<std::string> plain_head(const HttpResponse& response, unsigned version, bool keep_alive, bool head);

// Feeds the parser what `buffer` holds, as far as that goes: to the end of the head, or of the whole
// message when `whole`. A request usually arrives in one piece with its first bytes, and is then
// parsed without waiting for a read to complete. An error only for a message that cannot be read.
beast::error_code parse_buffered(http::request_parser<http::string_body>& parser, beast::flat_buffer& buffer,
                                 bool whole);

// Whether the client closed its end (or reset the connection) while no answer has started: a read
// that would not wait finds the end of its stream. Bytes waiting (a next request) are no hang-up.
bool client_hung_up(tcp::socket& socket);

// Sends an answer: at once as far as the socket takes it (a short answer to a client waiting for
// it always fits), then the rest by waiting, under the write deadline. False when the connection
// failed. The socket is in non-blocking mode, so the first attempt never waits. The head is the
// plain one where there is one, else Beast's of `to_response`.
net::awaitable<bool> send_answer(beast::tcp_stream& stream, HttpResponse answer, unsigned version, bool keep_alive,
                                 bool head);

// Sends the head of a streamed answer, then its body as it comes. True when the connection can
// carry another request: the whole announced length went out. A body without a `content-length`
// is delimited by closing the connection; a body that ends short of its length leaves the client a
// truncated answer, so the connection closes then as well. A stopping listener ends a body still
// streaming (through `stop_slot`): such a body can run for a minute, and its client resumes it
// with a range.
net::awaitable<bool> write_streamed(beast::tcp_stream& stream, StreamedResponse& response, unsigned version,
                                    bool keep_alive, bool head, const async::ShutdownToken& stop,
                                    net::cancellation_slot stop_slot);

// The status a request that could not be read is answered with; nothing for a connection that
// ended or failed, where there is nobody left to answer.
std::optional<unsigned> read_failure_status(const beast::error_code& error);

// Answers `status` to a request whose body is not read, and closes the connection: the write side
// ends first, what the client still sends is read into a small buffer and dropped for a short
// while, then the connection closes. Nothing of the body is kept.
net::awaitable<void> refuse_unread(beast::tcp_stream& stream, const HttpResponse& answer, unsigned version);

// After an answer that left the rest of its request unread: the write side ends, what the client
// still sends is dropped for a short while, then the caller closes the connection.
net::awaitable<void> drop_unread(beast::tcp_stream& stream);

}  // namespace quorvale::agent::listener::detail
