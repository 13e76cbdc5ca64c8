/*
 * Pins the exact text and values that clients depend on: serialized replies, parse error
 * positions, close reasons at shutdown and the lane number of each method name. The tests are
 * tables of plain function calls, with no session, thread or shared state. Replies are built by
 * one function per outcome and then turned into text by serialize_reply, so comparing strings
 * covers both steps. The lane table checks just the numbers; how requests run inside a lane is a
 * separate matter.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "gateway/frames.hpp"
#include "gateway/lanes.hpp"
#include "protocol/rpc.hpp"

namespace quorvale::agent::gateway {
namespace {

namespace json = boost::json;

// Field, revision and reason stay unset here, and a reply leaves out unset members instead of
// writing null. Callers that need them fill them in afterwards.
protocol::RpcErrorData error_data(protocol::RpcErrorCode code, bool retryable) {
    protocol::RpcErrorData data;
    data.code = code;
    data.retryable = retryable;
    return data;
}

TEST(GatewayFramesTest, RepliesAreCompactWithFixedMemberOrder) {
    // Sets each optional member, so the row using it fixes the complete order: code, retryable,
    // field, revision, reason.
    protocol::RpcErrorData with_everything = error_data(protocol::RpcErrorCode::conflict, false);
    with_everything.field = "port";
    with_everything.revision = 42;
    with_everything.reason = protocol::ErrorReason::gateway_port_in_use;
    protocol::RpcErrorData role = error_data(protocol::RpcErrorCode::protocol_incompatible, false);
    protocol::RpcErrorData field = error_data(protocol::RpcErrorCode::invalid_argument, false);
    field.field = "method";

    // The comparison is by text, so member order and the absence of blanks both count. An id keeps
    // its type: the string "7" stays quoted and the number 7 does not. The result keeps "b" before
    // "a", as it was parsed, so sorting the keys would fail the first row. A parse error has a
    // null id and no data member.
    struct Row {
        const char* name;
        GatewayReply reply;
        std::string_view expected;
    } rows[] = {
        {"string id", success_reply(protocol::RequestId("7"), json::parse(R"({"b":1,"a":[true,null]})")),
         R"({"jsonrpc":"2.0","id":"7","result":{"b":1,"a":[true,null]}})"},
        {"number id", success_reply(protocol::RequestId(std::int64_t{7}), json::value(nullptr)),
         R"({"jsonrpc":"2.0","id":7,"result":null})"},
        {"negative id", success_reply(protocol::RequestId(std::int64_t{-3}), json::value("x")),
         R"({"jsonrpc":"2.0","id":-3,"result":"x"})"},
        {"hello rejected for its role", hello_rejected_reply(protocol::RequestId(std::int64_t{1}), role),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"hello rejected","data":{"code":"protocolIncompatible","retryable":false}}})"},
        {"hello rejected naming the member", hello_rejected_reply(protocol::RequestId("h"), field),
         R"({"jsonrpc":"2.0","id":"h","error":{"code":-32000,"message":"hello rejected","data":{"code":"invalidArgument","retryable":false,"field":"method"}}})"},
        {"lane refused", lane_refused_reply(protocol::RequestId(std::int64_t{9})),
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"agent RPC failed","data":{"code":"unavailable","retryable":true}}})"},
        {"dispatcher error kept whole", dispatch_error_reply(protocol::RequestId(std::int64_t{2}), with_everything),
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"agent RPC failed","data":{"code":"conflict","retryable":false,"field":"port","revision":42,"reason":"gatewayPortInUse"}}})"},
        {"parse error without data", parse_error_reply(protocol::ReadError("expected value", 1, 3)),
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"expected value at line 1 column 3"}})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(serialize_reply(row.reply), row.expected);
    }
}

TEST(GatewayFramesTest, ParseErrorsCarryTheReadersPosition) {
    // Columns count from 1. Three blanks end at column 3. In the second row the closing brace is
    // character 37 and the blank 38, so the stray x is at 39. In the third, null fills columns 23
    // to 26, and the error points at its last letter.
    struct Row {
        const char* name;
        std::string_view text;
        std::string_view message;
    } rows[] = {
        {"only blanks", "   ", "EOF while parsing a value at line 1 column 3"},
        {"trailing characters", R"({"jsonrpc":"2.0","id":1,"method":"m"} x)", "trailing characters at line 1 column 39"},
        {"id null", R"({"jsonrpc":"2.0","id":null,"method":"m"})",
         "data did not match any variant of untagged enum RequestId at line 1 column 26"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto request = protocol::RpcRequest::from_json(row.text);
        ASSERT_FALSE(request.ok());
        const GatewayReply reply = parse_error_reply(request.error());
        // The reply has no id even when the text held a usable one, as in the row with trailing
        // characters, whose id is 1.
        EXPECT_FALSE(reply.id.has_value());
        // The JSON-RPC 2.0 code for a parse error, in contrast to the -32000 of the other failures
        // in this file.
        EXPECT_EQ(reply.error().code, -32700);
        EXPECT_EQ(reply.error().message, row.message);
    }
}

TEST(GatewayFramesTest, ShutdownCloseReasons) {
    // A restart is reported when all three flags are set. Without quit_requested the reason is
    // "agent-shutdown", even with a restart requested and planned. With it, lacking either of the
    // other two flags gives "service-quit".
    struct Row {
        LifecycleFlags flags;
        std::string_view reason;
    } rows[] = {
        {{.quit_requested = false, .restart_requested = true, .relaunch_planned = true}, "agent-shutdown"},
        {{.quit_requested = true}, "service-quit"},
        {{.quit_requested = true, .restart_requested = true, .relaunch_planned = false}, "service-quit"},
        {{.quit_requested = true, .restart_requested = true, .relaunch_planned = true}, "service-restart"},
        {{.quit_requested = true, .restart_requested = false, .relaunch_planned = true}, "service-quit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        EXPECT_EQ(shutdown_close_reason(row.flags), row.reason);
    }
}

TEST(LaneOfTest, MethodsGoToTheirLanes) {
    // Lane 3 takes names that match nothing else, including unknown ones, and matching is
    // case-sensitive: "Daemon.task.list" goes there too. Names starting with "daemon." go to lane
    // 1 unless singled out, so the incomplete "daemon.fs.lis" is in 1 while
    // "daemon.diagnostics.probe" is in 2. Relatives may be split: agent.capture has preview in 2,
    // createGroup in 1 and submit in 3. A method added without a rule of its own therefore lands
    // in its prefix's lane or in 3.
    struct Row {
        std::string_view method;
        std::size_t lane;
    } rows[] = {
        {"agent.remote.reconnect", 3},
        {"agent.remote.list", 0},
        {"daemon.plugin.install", 2},
        {"daemon.ed2k.serverSubscription.refresh", 2},
        {"agent.capture.preview", 2},
        {"daemon.task.list", 1},
        {"daemon.diagnostics.describe", 1},
        {"daemon.diagnostics.prepareLogExport", 1},
        {"daemon.diagnostics.probe", 2},
        {"daemon.", 1},
        {"daemon.fs.lis", 1},
        {"agent.capture.createGroup", 1},
        {"agent.platform.fileIcon", 4},
        {"agent.auth.login", 0},
        {"agent.profile.get", 0},
        {"agent.device.list", 0},
        {"agent.pluginFavorite.add", 0},
        {"agent.sync.now", 0},
        {"agent.update.check", 0},
        {"agent.update.download", 0},
        {"agent.update.checks", 0},
        {"agent.diagnostics.repair", 6},
        {"agent.diagnostics.run", 5},
        {"agent.link.pair", 5},
        {"agent.sound.preview", 5},
        {"system.hello", 3},
        {"system.ping", 3},
        {"agent.capture.submit", 3},
        {"agent.platform.openPath", 3},
        {"agent.gateway.patch", 3},
        {"agent.cloudNotify.test", 3},
        {"no.such.method", 3},
        {"Daemon.task.list", 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method);
        EXPECT_EQ(lane_of(row.method), row.lane);
    }
}

}  // namespace
}  // namespace quorvale::agent::gateway
