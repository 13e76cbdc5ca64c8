// actions.hpp: the bridge actions beyond the task list: opening and revealing a finished download,
// invoking a plugin function for a page, what the agent and its daemon offer, the plugins' page
// scripts and the sniff-rule documents. Each answers one reply and keeps nothing between requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "nmh/pipe.hpp"
#include "protocol/record.hpp"
#include "nmh/browser_bridge.hpp"

namespace quorvale::agent::nmh {

namespace net = boost::asio;

using BridgeContext = nmh::browser_bridge::BridgeContext;
using nmh::browser_bridge::SniffHave;

// A reply's payload budget for documents and page-script sources, below the frame limit.
inline constexpr std::size_t kReplyBudget = 921'600;

// What a plugin function answered, and the tasks it created or resumed.
struct PluginPageInvokeResultDto {
    json::value value;
    std::vector<std::string> created_task_ids;
    std::vector<std::string> resumed_task_ids;
    bool operator==(const PluginPageInvokeResultDto&) const = default;
    QUORVALE_JSON_CODEC(PluginPageInvokeResultDto);
    static constexpr auto json_record() {
        using R = PluginPageInvokeResultDto;
        return protocol::record("PluginPageInvokeResultDto", protocol::field("value", &R::value),
                                protocol::field("createdTaskIds", &R::created_task_ids, protocol::or_default),
                                protocol::field("resumedTaskIds", &R::resumed_task_ids, protocol::or_default));
    }
};

// The daemon's rule pack of the installed plugins.
struct PluginSniffRulesDto {
    std::uint64_t sequence = 0;
    std::string epoch;
    std::optional<json::value> pack;

    bool operator==(const PluginSniffRulesDto&) const = default;
    QUORVALE_JSON_CODEC(PluginSniffRulesDto);
    static constexpr auto json_record() {
        using R = PluginSniffRulesDto;
        return protocol::record("PluginSniffRulesDto", protocol::field("sequence", &R::sequence),
                                protocol::field("epoch", &R::epoch, protocol::or_default),
                                protocol::field("pack", &R::pack, protocol::or_default));
    }
};

// One page script of one plugin, as the daemon lists it.
struct PluginPageScriptDto {
    std::string identity;
    std::string plugin_name;
    std::string plugin_version;
    std::string id;
    std::string title;
    std::vector<std::string> matches;
    std::vector<std::string> exclude_matches;
    std::string run_at;
    std::string world;
    bool all_frames = false;
    std::string sha256;
    std::uint64_t bytes = 0;

    bool operator==(const PluginPageScriptDto&) const = default;
    static constexpr auto json_record() {
        using R = PluginPageScriptDto;
        using protocol::field;
        return protocol::record("PluginPageScriptDto", field("identity", &R::identity),
                                field("pluginName", &R::plugin_name), field("pluginVersion", &R::plugin_version),
                                field("id", &R::id), field("title", &R::title), field("matches", &R::matches),
                                field("excludeMatches", &R::exclude_matches, protocol::or_default),
                                field("runAt", &R::run_at), field("world", &R::world),
                                field("allFrames", &R::all_frames, protocol::or_default),
                                field("sha256", &R::sha256), field("bytes", &R::bytes));
    }
};

struct PluginPageScriptsDto {
    std::uint64_t sequence = 0;
    std::string epoch;
    std::vector<PluginPageScriptDto> scripts;

    bool operator==(const PluginPageScriptsDto&) const = default;
    QUORVALE_JSON_CODEC(PluginPageScriptsDto);
    static constexpr auto json_record() {
        using R = PluginPageScriptsDto;
        return protocol::record("PluginPageScriptsDto", protocol::field("sequence", &R::sequence),
                                protocol::field("epoch", &R::epoch, protocol::or_default),
                                protocol::field("scripts", &R::scripts, protocol::or_default));
    }
};

// "open_file" (reveal false) and "reveal_file" (reveal true) for one completed task.
net::awaitable<PipeReply> open_or_reveal_task(json::object payload, bool reveal, std::uint64_t msg_id,
                                              const BridgeContext& context);

// "plugin_invoke": one plugin function through the daemon; a single created or resumed task gets
// a task window and an agent event.
net::awaitable<PipeReply> invoke_plugin_page(json::object payload, std::uint64_t msg_id, const BridgeContext& context);

// "capabilities": the bridge protocol, its actions and what the daemon's plugins offer.
net::awaitable<PipeReply> capabilities(std::uint64_t msg_id, const BridgeContext& context);

// The daemon's plugin rule pack; none on any failure (logged unless plugins are unsupported).
net::awaitable<std::optional<PluginSniffRulesDto>> fetch_plugin_sniff_rules(const BridgeContext& context);

// "page_scripts" and "page_script_source": the daemon's answers relayed.
net::awaitable<PipeReply> page_scripts(std::uint64_t msg_id, const BridgeContext& context);
net::awaitable<PipeReply> page_script_source(json::object payload, std::uint64_t msg_id, const BridgeContext& context);

// "sniff_rules": the documents newer than the extension's copies, within the reply budget.
net::awaitable<PipeReply> sniff_rules_action(json::object payload, std::uint64_t msg_id, const BridgeContext& context);

// Withholds documents, in the order revocations, official, community, plugin, that would take the
// answer past `budget`, the first one included. The names withheld, in order.
std::vector<std::string> apply_reply_budget(json::object& answer, std::size_t budget = kReplyBudget);

}  // namespace quorvale::agent::nmh
