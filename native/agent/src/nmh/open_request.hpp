// open_request.hpp: links and files named on the agent's command line. A start that finds an
// agent of the same data folder running hands them over through that agent's hand-over socket (in
// the data folder, which only this user can enter, and apart from the socket browser relays reach)
// and ends; the running agent's host posts them as an open-URLs event, as the system does for an
// application that is already open. A first start posts them itself.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "base/environment.hpp"
#include "nmh/pipe.hpp"

namespace quorvale::agent::nmh::open_request {

// The one action of the hand-over socket: {"action": kAction, "msg_id": 1, "urls": [...]}.
inline constexpr std::string_view kAction = "open_urls";

// The hand-over socket of the agent serving `data_dir`.
std::filesystem::path hand_over_socket(const std::filesystem::path& data_dir);

// The URLs of the arguments that are neither switches ("--...") nor their values: a text with a
// scheme ("https://...", "quorvale:...", "magnet:...") as it is, anything else as a path made
// absolute against `cwd` and written as a "file://" URL.
std::vector<std::string> opened_urls(std::span<const std::string> args, const std::filesystem::path& cwd);

// A "file://" URL of an absolute path, every byte outside the unreserved set and "/" escaped.
std::string file_url(const std::filesystem::path& path);

// What became of a hand-over. `taken`: a running agent of the data folder confirmed it took the
// links. `refused`: the agent that runs for the data folder cannot take them, and a new start
// could not run beside it either; `why` says what was answered. `no_agent`: none runs for the
// data folder, so a new start opens them itself.
struct HandOverOutcome {
    enum class Kind { taken, refused, no_agent };
    Kind kind = Kind::no_agent;
    std::string why;
};

// Sends `urls` to the agent listening on the hand-over socket `socket` and waits for its answer.
// No answer within the limit is `no_agent` with the reason in `why`: the caller tells by the data
// folder's lock whether an agent of its own runs.
HandOverOutcome hand_over(const std::filesystem::path& socket, const std::vector<std::string>& urls);

// Whether another process holds the lock of the agent data folder `data_dir`.
bool data_dir_in_use(const std::filesystem::path& data_dir);

// hand_over to the hand-over socket of the data folder this environment names. When no agent took
// the links but one holds the data folder (it opens no links, or did not answer), the outcome is
// `refused`: a new start would find the folder taken and end without opening them.
HandOverOutcome hand_over_to_running(const Environment& env, const std::vector<std::string>& urls);

// What the running agent answers on its hand-over socket: "opened" when `post` took the URLs of an
// open_urls request, else the reason; any other action is unknown there. `post` is absent where
// no host delivers opened links (server mode).
using UrlPoster = std::function<bool(std::vector<std::string>)>;
PipeReply answer(const PipeMessage& request, const UrlPoster& post);

// The hand-over socket of `data_dir`, served until `shutdown`; always ends with nothing, its
// failure logged.
boost::asio::awaitable<void> serve(std::filesystem::path data_dir, UrlPoster post, async::ShutdownToken shutdown);

}  // namespace quorvale::agent::nmh::open_request
