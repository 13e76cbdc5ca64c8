// actions.cpp: open and reveal, plugin invocation, capabilities, page scripts and sniff rules.
#include "nmh/actions.hpp"

#include <array>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "async/blocking.hpp"
#include "daemon_client/engine_calls.hpp"
#include "nmh/log_target.hpp"
#include "protocol/codec.hpp"
#include "protocol/plugin.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::nmh {

namespace {

using protocol::RpcErrorCode;

// taskId is not marked or_default, so a request without it fails in read_payload and is answered
// with the reader's message before the engine is asked anything.
struct TaskIdPayload {
    std::string task_id;
    static constexpr auto json_record() {
        return protocol::record("TaskIdPayload", protocol::field("taskId", &TaskIdPayload::task_id));
    }
};

// Only args may be left out. It stays a raw JSON value because its shape is a matter between the
// page and the plugin, and the agent passes it on without looking inside.
struct PluginPageInvokeParams {
    std::string identity;
    std::string name;
    json::value args;
    std::string page_url;
    static constexpr auto json_record() {
        using R = PluginPageInvokeParams;
        return protocol::record("PluginPageInvokeParams", protocol::field("identity", &R::identity),
                                protocol::field("name", &R::name), protocol::field("args", &R::args, protocol::or_default),
                                protocol::field("pageUrl", &R::page_url));
    }
};

struct PluginPageScriptSourceParams {
    std::string identity;
    std::string id;
    static constexpr auto json_record() {
        using R = PluginPageScriptSourceParams;
        return protocol::record("PluginPageScriptSourceParams", protocol::field("identity", &R::identity),
                                protocol::field("id", &R::id));
    }
};

// Every member may be missing, so an empty payload is a valid request: the client holds nothing,
// does not force, and wants all sources.
struct SniffRulesPayload {
    SniffHave have;
    bool force = false;
    bool plugin_only = false;
    static constexpr auto json_record() {
        using R = SniffRulesPayload;
        return protocol::record("SniffRulesPayload", protocol::field("have", &R::have, protocol::or_default),
                                protocol::field("force", &R::force, protocol::or_default),
                                protocol::field("pluginOnly", &R::plugin_only, protocol::or_default));
    }
};

// The payload read as `T`; the reader's text is the reply's message when it cannot be.
template <typename T>
Result<T, std::string> read_payload(json::object payload) {
    auto read = protocol::from_value<T>(json::value(std::move(payload)));
    if (!read.ok()) return Err(read.error().display());
    return std::move(read).value();
}

// These names are only what capabilities reports; nothing in this file dispatches on them, so a
// new action has to be added here by hand. The size is part of the type: an extra name does not
// compile, but a removed one leaves an empty string at the end unless 13 is lowered too.
constexpr std::array<std::string_view, 13> kActions = {
    "ping",           "download",      "batch_download", "tasks",        "task_op",
    "open_file",      "reveal_file",   "capabilities",   "capture_status", "sniff_rules",
    "page_scripts",   "page_script_source", "plugin_invoke"};

// Gives the client a single form for "no epoch": null, never an empty string.
json::value epoch_or_null(const std::string& epoch) { return epoch.empty() ? json::value(nullptr) : json::value(epoch); }

// Measures by serializing the whole value, so the result is the exact byte count without
// whitespace, at the cost of building the text once more.
std::size_t compact_size(const json::value& value) { return json::serialize(value).size(); }

}  // namespace

QUORVALE_JSON_CODEC_IMPL(PluginPageInvokeResultDto)
QUORVALE_JSON_CODEC_IMPL(PluginSniffRulesDto)
QUORVALE_JSON_CODEC_IMPL(PluginPageScriptsDto)

net::awaitable<PipeReply> open_or_reveal_task(json::object payload, bool reveal, std::uint64_t msg_id,
                                              const BridgeContext& context) {
    auto read = read_payload<TaskIdPayload>(std::move(payload));
    if (!read.ok()) co_return PipeReply::failure(msg_id, std::move(read).error());
    // Folder and file name come from the engine's own record of the task. The client supplies
    // nothing but the id, so it cannot name a path itself.
    auto task = co_await daemon_client::get_task(*context.daemon, std::move(read).value().task_id);
    if (!task.ok()) co_return PipeReply::failure(msg_id, protocol::debug_name(task.error().code));
    // Checked for opening and revealing alike, and before the opener is looked at, so an
    // unfinished task gets this answer even where no opener exists.
    if (task.value().status != protocol::task_status::kCompleted) {
        co_return PipeReply::failure(msg_id, "task is not completed");
    }
    if (!context.platform) co_return PipeReply::failure(msg_id, "platform action failed: no opener");
    // The opener looks at the disk and starts a process: off the connection's thread.
    auto job = [platform = context.platform, dir = std::filesystem::path(task.value().save_dir),
                name = task.value().file_name, reveal]() {
        return reveal ? platform->reveal_task(dir, name) : platform->open_task(dir, name);
    };
    // The job owns copies of the folder and the name, so it needs nothing from this coroutine's
    // frame while it runs on another thread.
    auto done = co_await async::run_blocking(std::move(job));
    if (!done.ok()) co_return PipeReply::failure(msg_id, done.error().display());
    co_return PipeReply::ok(msg_id, "ok");
}

net::awaitable<PipeReply> invoke_plugin_page(json::object payload, std::uint64_t msg_id, const BridgeContext& context) {
    auto read = read_payload<PluginPageInvokeParams>(std::move(payload));
    if (!read.ok()) co_return PipeReply::failure(msg_id, std::move(read).error());
    auto& call = read.value();
    // The parameters are rebuilt from the parsed fields instead of forwarding the payload, so
    // unknown members sent by the client do not reach the engine.
    json::object params;
    params.emplace("identity", std::move(call.identity));
    params.emplace("name", std::move(call.name));
    params.emplace("args", std::move(call.args));
    params.emplace("pageUrl", std::move(call.page_url));
    json::value params_value(std::move(params));
    auto result = co_await daemon_client::call_and_decode<PluginPageInvokeResultDto>(
        *context.daemon, "daemon.plugin.pageInvoke", std::move(params_value));
    if (!result.ok()) co_return PipeReply::failure(msg_id, result.error().message);
    auto& invoked = result.value();
    const std::size_t created = invoked.created_task_ids.size();
    const std::size_t resumed = invoked.resumed_task_ids.size();
    // Only a call that touched exactly one task is announced. One created and none resumed is
    // published as started, none created and one resumed as resumed; one of each makes two and
    // publishes nothing, as does zero.
    if (context.capture && created + resumed == 1) {
        const std::string task_id = created == 1 ? invoked.created_task_ids.front() : invoked.resumed_task_ids.front();
        // The id is pushed before the event is published, so whoever reacts to the event finds the
        // window request already made.
        context.capture->push_task_window(task_id);
        std::vector<std::string> ids{task_id};
        context.capture->hub.publish(created == 1 ? protocol::AgentEvent::capture_tasks_started(std::move(ids))
                                                  : protocol::AgentEvent::capture_tasks_resumed(std::move(ids)));
    }
    json::object data;
    // Only the plugin's return value goes back to the page; the task ids stay inside the agent.
    data.emplace("value", std::move(invoked.value));
    PipeReply reply = PipeReply::ok(msg_id, "ok");
    reply.data = json::value(std::move(data));
    co_return reply;
}

// Has no failing outcome for its callers: any error becomes nullopt and they answer without plugin
// rules. An engine that does not support the call is an expected case and stays silent, while
// other errors leave a warning.
net::awaitable<std::optional<PluginSniffRulesDto>> fetch_plugin_sniff_rules(const BridgeContext& context) {
    auto rules = co_await daemon_client::call_reduced<PluginSniffRulesDto>(*context.daemon, "daemon.plugin.sniffRules");
    if (rules.ok()) co_return std::move(rules).value();
    if (rules.error().code != RpcErrorCode::unsupported) {
        kLog.warn("plugin sniff rules unavailable", {{"code", protocol::debug_name(rules.error().code)}});
    }
    co_return std::nullopt;
}

// The plugin list decides the rest. If the engine does not support it, the reply still succeeds
// with pluginsSupported false and no resolvers; any other error fails the whole reply. Rules and
// scripts are extras, and losing them only changes their sequence and epoch members.
net::awaitable<PipeReply> capabilities(std::uint64_t msg_id, const BridgeContext& context) {
    auto plugins = co_await daemon_client::plugin_list(*context.daemon, "daemon.plugin.list");
    bool supported = true;
    json::array resolvers;
    if (!plugins.ok()) {
        if (plugins.error().code != RpcErrorCode::unsupported) {
            co_return PipeReply::failure(msg_id, protocol::debug_name(plugins.error().code));
        }
        supported = false;
    } else {
        for (const auto& plugin : plugins.value()) {
            // Plugins without resolver URLs are left out. Disabled or unloaded ones stay in the
            // list, and their flags let the client tell them apart.
            if (plugin.resolver_urls.empty()) continue;
            json::object entry;
            entry.emplace("identity", plugin.identity);
            entry.emplace("name", plugin.name);
            entry.emplace("enabled", plugin.enabled);
            entry.emplace("loaded", plugin.load_status == protocol::kPluginLoaded);
            json::array urls;
            for (const auto& url : plugin.resolver_urls) urls.emplace_back(url);
            entry.emplace("urls", std::move(urls));
            resolvers.emplace_back(std::move(entry));
        }
    }
    std::optional<PluginSniffRulesDto> rules;
    std::optional<PluginPageScriptsDto> scripts;
    // An engine without plugin support is not asked two more plugin questions.
    if (supported) {
        rules = co_await fetch_plugin_sniff_rules(context);
        auto listed =
            co_await daemon_client::call_reduced<PluginPageScriptsDto>(*context.daemon, "daemon.plugin.pageScripts");
        if (listed.ok()) {
            scripts = std::move(listed).value();
        } else if (listed.error().code != RpcErrorCode::unsupported) {
            kLog.warn("plugin page scripts unavailable", {{"code", protocol::debug_name(listed.error().code)}});
        }
    }
    json::array actions;
    for (auto action : kActions) actions.emplace_back(action);
    json::object data;
    data.emplace("protocol", 2);
    data.emplace("actions", std::move(actions));
    data.emplace("pluginsSupported", supported);
    data.emplace("resolvers", std::move(resolvers));
    // Missing rules are reported as sequence 0 with a null epoch, whereas missing page scripts
    // give null for both members. A client has to tell these two forms apart.
    data.emplace("pluginRulesSequence", rules ? rules->sequence : 0);
    data.emplace("pluginRulesEpoch", rules ? epoch_or_null(rules->epoch) : json::value(nullptr));
    data.emplace("pageScriptsSequence", scripts ? json::value(scripts->sequence) : json::value(nullptr));
    data.emplace("pageScriptsEpoch", scripts ? json::value(scripts->epoch) : json::value(nullptr));
    PipeReply reply = PipeReply::ok(msg_id, "ok");
    reply.data = json::value(std::move(data));
    co_return reply;
}

net::awaitable<PipeReply> page_scripts(std::uint64_t msg_id, const BridgeContext& context) {
    // Decoded as plain JSON, so the engine's answer reaches the client with all its members,
    // including ones the agent has no type for.
    auto listed = co_await daemon_client::call_and_decode<json::value>(*context.daemon, "daemon.plugin.pageScripts");
    if (!listed.ok()) co_return PipeReply::failure(msg_id, listed.error().message);
    PipeReply reply = PipeReply::ok(msg_id, "ok");
    reply.data = std::move(listed).value();
    co_return reply;
}

net::awaitable<PipeReply> page_script_source(json::object payload, std::uint64_t msg_id, const BridgeContext& context) {
    auto read = read_payload<PluginPageScriptSourceParams>(std::move(payload));
    if (!read.ok()) co_return PipeReply::failure(msg_id, std::move(read).error());
    json::object params;
    params.emplace("identity", std::move(read.value().identity));
    params.emplace("id", std::move(read.value().id));
    json::value params_value(std::move(params));
    auto source = co_await daemon_client::call_and_decode<json::value>(*context.daemon, "daemon.plugin.pageScriptSource",
                                                                       std::move(params_value));
    if (!source.ok()) co_return PipeReply::failure(msg_id, source.error().message);
    // Measures the engine's whole answer, not just the script text. A single script cannot be
    // deferred like a rule document, so going over the budget fails the request with a readable
    // message.
    if (compact_size(source.value()) > kReplyBudget) co_return PipeReply::failure(msg_id, "page script too large");
    PipeReply reply = PipeReply::ok(msg_id, "ok");
    reply.data = std::move(source).value();
    co_return reply;
}

// Changes the answer in place: a document that does not fit becomes null and its name is returned.
// With a budget of 100 and sizes of revocations 10, official 80, community 30 and plugin 5, the
// total reaches 90, community is deferred because only 10 are left, and plugin still fits, giving
// 95.
std::vector<std::string> apply_reply_budget(json::object& answer, std::size_t budget) {
    std::vector<std::string> deferred;
    std::size_t total = 0;
    // The order is the priority: earlier names take their share first, so revocations are the last
    // to be crowded out. Other members of the answer are not counted.
    for (std::string_view name : {"revocations", "official", "community", "plugin"}) {
        json::value* member = answer.if_contains(name);
        // A null member has nothing to send, so it costs nothing and is not reported as deferred.
        if (member == nullptr || member->is_null()) continue;
        const std::size_t size = compact_size(*member);
        // Even the first document waits when it alone is past the budget: a browser drops a
        // larger message and closes the port, so sending it would lose every other document too.
        if (size <= budget - total) {
            // Added only after the fit was checked, so total never passes budget and the unsigned
            // subtraction above cannot wrap around.
            total += size;
        } else {
            *member = nullptr;
            deferred.emplace_back(name);
        }
    }
    return deferred;
}

net::awaitable<PipeReply> sniff_rules_action(json::object payload, std::uint64_t msg_id, const BridgeContext& context) {
    // Worded like the answer to an action that does not exist, so a client sees an agent without
    // rule support as one that lacks the action.
    if (!context.sniff_rules) co_return PipeReply::failure(msg_id, "unknown action: sniff_rules");
    auto read = read_payload<SniffRulesPayload>(std::move(payload));
    if (!read.ok()) co_return PipeReply::failure(msg_id, std::move(read).error());
    auto request = std::move(read).value();
    json::object answer;
    if (request.plugin_only) {
        // The members are set to null rather than left out, so the reply has the same keys whether
        // or not the other sources were asked for.
        answer.emplace("official", nullptr);
        answer.emplace("community", nullptr);
        answer.emplace("revocations", nullptr);
        answer.emplace("status", nullptr);
    } else {
        answer = co_await context.sniff_rules->serve_request(request.have, request.force);
    }
    auto pack = co_await fetch_plugin_sniff_rules(context);
    json::value plugin = nullptr;
    if (pack) {
        const SniffHave& have = request.have;
        // Sequences can be compared only within one epoch. A client at epoch "a", sequence 5 is
        // current for a pack "a"/5 and gets null; for a pack "b"/1 it gets the document although 1
        // is lower than 5. A pack with an empty epoch is compared by sequence alone.
        const bool same_epoch = pack->epoch.empty() || (have.plugin_epoch && *have.plugin_epoch == pack->epoch);
        // A client that names no plugin sequence holds nothing and is never current. The force
        // flag plays no part here; it only reaches serve_request.
        const bool current = same_epoch && have.plugin && pack->sequence <= *have.plugin;
        if (!current && pack->pack) plugin = std::move(*pack->pack);
    }
    answer["plugin"] = std::move(plugin);
    // Sequence and epoch are sent even when the document is null, so a client that is up to date
    // still learns where the engine stands.
    answer["pluginSequence"] = pack ? json::value(pack->sequence) : json::value(nullptr);
    answer["pluginEpoch"] = pack ? epoch_or_null(pack->epoch) : json::value(nullptr);
    json::array deferred;
    // Has to run after the plugin document is in place, or that document would escape the budget.
    // The deferred list lets the client tell a null that means "too large for this reply" from one
    // that means "nothing to send".
    for (auto& name : apply_reply_budget(answer)) deferred.emplace_back(std::move(name));
    answer["deferred"] = std::move(deferred);
    PipeReply reply = PipeReply::ok(msg_id, "ok");
    reply.data = json::value(std::move(answer));
    co_return reply;
}

}  // namespace quorvale::agent::nmh
