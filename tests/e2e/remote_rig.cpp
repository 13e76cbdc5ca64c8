// remote_rig.cpp: the stand-in cloud's remote-task routes and the signed-in agent beside it.
#include "remote_rig.hpp"

#include <chrono>

#include <boost/beast/http/verb.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace quorvale::e2e {

namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

json::value RemoteCloud::test(http::verb method, const std::string& target, const std::string& body) const {
    return cloud_test_route(*this, method, target, body);
}

json::value RemoteCloud::dispatch(const json::object& fields) const {
    return test(http::verb::post, "/_test/tasks/dispatch", json::serialize(fields));
}

// Each level is type-checked, so an odd answer gives an empty string instead of throwing:
// {"task":{"id":"t1"}} gives t1, {"task":{"id":7}} gives nothing.
std::string RemoteCloud::task_id(const json::value& answer) {
    const auto* task = answer.is_object() ? answer.as_object().if_contains("task") : nullptr;
    const auto* id = task != nullptr && task->is_object() ? task->as_object().if_contains("id") : nullptr;
    return id != nullptr && id->is_string() ? std::string(id->as_string()) : std::string();
}

json::array RemoteCloud::tasks() const {
    const auto answer = test(http::verb::get, "/_test/tasks");
    const auto* list = answer.is_object() ? answer.as_object().if_contains("tasks") : nullptr;
    // An empty array can also mean that the answer held no task list.
    return list && list->is_array() ? list->as_array() : json::array{};
}

json::object RemoteCloud::task(const std::string& id) const {
    for (const auto& task : tasks()) {
        if (task.is_object() && task.at("id") == json::value(id)) return task.as_object();
    }
    return {};
}

void RemoteCloud::add_device(const std::string& device_id, const std::string& platform,
                             const std::string& path_style) const {
    test(http::verb::post, "/_test/devices/add",
         json::serialize(json::object{
             {"deviceId", device_id}, {"name", device_id}, {"platform", platform}, {"pathStyle", path_style}}));
}

std::int64_t RemoteCloud::push(const std::string& bytes) const {
    const auto answer = test(http::verb::post, "/_test/tasks/events", bytes);
    return answer.is_object() && answer.as_object().if_contains("streams")
               ? answer.at("streams").to_number<std::int64_t>()
               : -1;
}

bool RemoteCloud::stream_open() const {
    // An empty push works as a probe: it sends no bytes yet returns the stream count. Both 0 and
    // -1 keep the wait going.
    return eventually([&] { return push("") > 0; }, 30s);
}

std::vector<json::value> RemoteCloud::bodies_to(const std::string& target) const {
    std::vector<json::value> out;
    for (const auto& request : recorded()) {
        // The target must match exactly, query string included.
        if (request.at("method") != json::value("POST") || request.at("target") != json::value(target)) continue;
        const auto& text = request.at("body").as_string();
        // Parsing an empty text would throw, hence the null.
        out.push_back(text.empty() ? json::value(nullptr) : json::parse(text));
    }
    return out;
}

namespace {
std::string text_member(const json::object& object, const std::string& name) {
    const auto* found = object.if_contains(name);
    return found != nullptr && found->is_string() ? std::string(found->as_string()) : std::string();
}
}  // namespace

std::string remote_device_id(const TrayAgent& agent) { return text_member(written_state(agent), "deviceId"); }

std::string remote_bound(const TrayAgent& agent, const std::string& remote_id) {
    const auto state = written_state(agent);
    const auto* bindings = state.if_contains("remoteBindings");
    return bindings != nullptr && bindings->is_object() ? text_member(bindings->as_object(), remote_id) : std::string();
}

RemoteRig::RemoteRig(RemoteRigOptions options) {
    // Leaves the agent null, which log() tests for.
    if (cloud.base_url.empty()) return;
    agent = std::make_unique<TrayAgent>(TrayAgentOptions{
        .cloud_url = cloud.base_url,
        .state_json = std::move(options.state_json),
        .engine_scenario = R"({"transferMs":)" + std::to_string(options.transfer_ms) + "}"});
    // The agent is kept on failure so that log() can still show its log.
    if (!agent->engine_up() || !agent->signed_in()) return;
    // Each try stores what it read; a timeout leaves the id empty, and ready() then returns false
    // without waiting for a stream.
    eventually([&] { return !(device_id = remote_device_id(*agent)).empty(); });
}

bool RemoteRig::ready() const { return !device_id.empty() && cloud.stream_open(); }

std::string RemoteRig::log() const { return agent ? agent->dirs.log() : "no agent: the stand-in cloud never listened"; }

std::string RemoteRig::dispatch_here(json::object fields) const {
    // Overwrites a toDevice given by the caller, in this method's own copy.
    fields["toDevice"] = device_id;
    return RemoteCloud::task_id(cloud.dispatch(fields));
}

}  // namespace quorvale::e2e
