// remote_rig.hpp: the remote-task rig of whole-process tests: the stand-in cloud with its task test
// routes, and a tray agent beside it signed in to the account, with its task stream open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {

// The stand-in cloud and the test routes through which the tests play the account's other devices.
struct RemoteCloud : CloudStandIn {
    boost::json::value test(boost::beast::http::verb method, const std::string& target,
                            const std::string& body = {}) const;
    // Dispatches a task as `fields` say (toDevice, url, and what else the dispatch carries); the
    // stand-in's answer.
    boost::json::value dispatch(const boost::json::object& fields) const;
    // The id of the task a dispatch answer holds; empty when the dispatch failed.
    static std::string task_id(const boost::json::value& answer);
    // Every remote task the stand-in holds, and the one with `id` (empty when none).
    boost::json::array tasks() const;
    boost::json::object task(const std::string& id) const;
    // Another device of the account, a target for dispatches.
    void add_device(const std::string& device_id, const std::string& platform, const std::string& path_style) const;
    // Sends `bytes` as they are to every open remote-task stream; the number of streams (-1 when
    // the stand-in did not answer).
    std::int64_t push(const std::string& bytes) const;
    // Waits until an agent holds a remote-task stream open.
    bool stream_open() const;
    // The bodies the cloud received on POST `target`, in order (null for an empty one).
    std::vector<boost::json::value> bodies_to(const std::string& target) const;
};

// What the agent wrote: its device id, and the local task bound to remote task `remote_id` (empty
// when none is yet).
std::string remote_device_id(const TrayAgent& agent);
std::string remote_bound(const TrayAgent& agent, const std::string& remote_id);

struct RemoteRigOptions {
    // How long the stand-in engine takes for a download.
    int transfer_ms = 600000;
    // Settings sync stays switched off unless a test wants its requests beside the tasks'.
    std::string state_json = R"({"syncUserDisabled":true})";
};

struct RemoteRig {
    explicit RemoteRig(RemoteRigOptions options = {});

    // The agent is up on its engine, signed in, knows its device id, and its task stream is open.
    bool ready() const;
    // The agent's log, or why there is none, for a failure's message.
    std::string log() const;
    // A task another device dispatches to this one with `fields` (url, fileName, ...): its id.
    std::string dispatch_here(boost::json::object fields) const;

    RemoteCloud cloud;
    std::unique_ptr<TrayAgent> agent;
    std::string device_id;
};

}  // namespace quorvale::e2e
