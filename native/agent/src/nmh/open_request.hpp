// open_request.hpp: links and files named on the agent's command line. A start that finds an
// agent of the same data folder running hands them over through its browser-bridge socket (a
// socket of this user only) and ends; the running agent's host posts them as an open-URLs event,
// as the system does for an application that is already open. A first start posts them itself.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/environment.hpp"

namespace quorvale::agent::nmh::open_request {

// The bridge action that carries the hand-over: {"action": kAction, "urls": [...], "dataDir": "..."}.
inline constexpr std::string_view kAction = "open_urls";

// The URLs of the arguments that are neither switches ("--...") nor their values: a text with a
// scheme ("https://...", "quorvale:...", "magnet:...") as it is, anything else as a path made
// absolute against `cwd` and written as a "file://" URL.
std::vector<std::string> opened_urls(std::span<const std::string> args, const std::filesystem::path& cwd);

// A "file://" URL of an absolute path, every byte outside the unreserved set and "/" escaped.
std::string file_url(const std::filesystem::path& path);

// What became of a hand-over. `taken`: a running agent of the data folder confirmed it took the
// links. `refused`: the agent that runs for the data folder cannot take them, and a new start
// could not run beside it either; `why` says what was answered. `no_agent`: none runs for the
// data folder (none listens, or the one listening serves another folder), so a new start opens
// them itself.
struct HandOverOutcome {
    enum class Kind { taken, refused, no_agent };
    Kind kind = Kind::no_agent;
    std::string why;
};

// The refusal a running agent answers when it serves another data folder.
inline constexpr std::string_view kOtherFolder = "this agent serves another data folder";

// Sends `urls` to the agent listening on `socket` for the data folder `data_dir` and waits for its
// answer. No answer within the limit is `no_agent` with the reason in `why`: the caller tells by
// the data folder's lock whether an agent of its own runs.
HandOverOutcome hand_over(const std::filesystem::path& socket, const std::filesystem::path& data_dir,
                          const std::vector<std::string>& urls);

// Whether another process holds the lock of the agent data folder `data_dir`.
bool data_dir_in_use(const std::filesystem::path& data_dir);

// hand_over with the bridge socket and the data folder this environment names. When no agent took
// the links but one holds the data folder (it opens no links, or did not answer), the outcome is
// `refused`: a new start would find the folder taken and end without opening them.
HandOverOutcome hand_over_to_running(const Environment& env, const std::vector<std::string>& urls);

// What the running agent does with a hand-over: the error text, empty when `post` took the URLs.
// `post` is absent where no host delivers opened links (server mode).
using UrlPoster = std::function<bool(std::vector<std::string>)>;
std::string receive(const boost::json::object& payload, const std::filesystem::path& data_dir, const UrlPoster& post);

}  // namespace quorvale::agent::nmh::open_request
