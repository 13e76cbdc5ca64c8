// tools.hpp: the twelve tools that MCP clients list and call: their descriptions and input
// schemas, and the runner that checks a call's arguments and makes exactly one host call.
// Every failure of a tool is a text for the caller to report as a failed tool result, never a throw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "protocol/task.hpp"

namespace quorvale::api {
class LocalApiHost;
}

namespace quorvale::api::mcp {

// A tool's outcome: the value to show the client, or the text of what went wrong.
using ToolOutcome = Result<boost::json::value, std::string>;

// The twelve tool description objects {name, description, inputSchema}, in their fixed order.
boost::json::array tool_table();
// {"type":"string","description":…}
boost::json::value string_property(std::string_view description);

// Runs the tool `name` (compared byte for byte) with `arguments`; an unknown name is an error text.
boost::asio::awaitable<ToolOutcome> call_tool(std::shared_ptr<LocalApiHost> host, std::string name,
                                              boost::json::value arguments);

// The member `taskId` / `sourceId` when the arguments are an object and it is a non-empty text,
// taken as it is (no trimming); otherwise the tool's "… is required" text.
Result<std::string, std::string> require_task_id(const boost::json::value& arguments);
Result<std::string, std::string> require_source_id(const boost::json::value& arguments);

// The tasks whose status number is `status`, in their order.
std::vector<protocol::TaskDto> retain_status(std::vector<protocol::TaskDto> tasks, std::int32_t status);

}  // namespace quorvale::api::mcp
