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

// Sends `urls` to the agent listening on `socket` for the data folder `data_dir` and waits for its
// answer: true when that agent took them. False when no agent listens there, it serves another
// data folder, or it does not answer within the limit.
bool hand_over(const std::filesystem::path& socket, const std::filesystem::path& data_dir,
               const std::vector<std::string>& urls);

// hand_over with the bridge socket and the data folder this environment names; false when either
// cannot be told.
bool hand_over_to_running(const Environment& env, const std::vector<std::string>& urls);

// What the running agent does with a hand-over: the error text, empty when `post` took the URLs.
// `post` is absent where no host delivers opened links (server mode).
using UrlPoster = std::function<bool(std::vector<std::string>)>;
std::string receive(const boost::json::object& payload, const std::filesystem::path& data_dir, const UrlPoster& post);

}  // namespace quorvale::agent::nmh::open_request
