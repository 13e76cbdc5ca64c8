/*
 * Feeds sample JSON for many protocol records through three readers, from text, from a parsed
 * value and from buffered content, and requires the same record from each. That record is then
 * written directly and by way of a JSON value, and both outputs must equal the input. The samples
 * are therefore in the writers' own form: fixed member order, no spaces, and absent optional
 * members left out. Many of them carry extreme numbers, empty values or escapes.
 */
#include <gtest/gtest.h>

#include "protocol/hello.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/queue_order.hpp"
#include "protocol/rpc.hpp"
#include "protocol/rpc_error.hpp"
#include "protocol/snapshot.hpp"
#include "protocol/table_page.hpp"
#include "protocol/tape.hpp"
#include "protocol/task.hpp"

namespace quorvale::protocol {
namespace {

// Reads `text` on all three paths, writes each result back and converts it to a value: every
// form must give `text` byte for byte.
template <typename T>
void expect_three_path_round_trip(const std::string& text) {
    SCOPED_TRACE(text);
    auto parsed = json_text::parse_value(text);
    auto content = Content::parse(text);
    // A failed ASSERT leaves this helper and not the test that called it, so the remaining samples
    // still run.
    ASSERT_TRUE(parsed.ok() && content.ok());
    auto from_text = T::from_json(text);
    auto from_value = T::from_value(*parsed);
    auto from_content = T::from_content(*content);
    ASSERT_TRUE(from_text.ok()) << from_text.error().display();
    ASSERT_TRUE(from_value.ok()) << from_value.error().display();
    ASSERT_TRUE(from_content.ok()) << from_content.error().display();
    // Compares the records themselves, since two different records could be written as the same
    // text.
    EXPECT_EQ(*from_text, *from_value);
    EXPECT_EQ(*from_text, *from_content);
    std::string written;
    from_text->write_json(written);
    EXPECT_EQ(written, text);
    std::string via_value;
    json_writer::value(via_value, from_text->to_value());
    EXPECT_EQ(via_value, text);
}

TEST(RoundTrip, EveryRecordWritesBackTheBytesItRead) {
    expect_three_path_round_trip<RpcRequest>(R"({"jsonrpc":"2.0","id":"a\"b","method":"daemon.task.get","params":{"taskId":"t","n":[1.5,-2,true,null]}})");
    // The lowest 64-bit signed id. Without params in the input, none may appear in the output.
    expect_three_path_round_trip<RpcRequest>(R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"m"})");
    // An empty params array is different from no params and must be kept.
    expect_three_path_round_trip<RpcNotification>(R"({"jsonrpc":"2.0","method":"service.event","params":[]})");
    // `z` comes before `a` to show that free-form members keep their order instead of being
    // sorted, and 800.0 must not shrink to 800.
    expect_three_path_round_trip<RpcSuccessResponse>(R"({"jsonrpc":"2.0","id":3,"result":{"ok":true,"z":0.5,"a":800.0}})");
    // A null id is written out, unlike optional members that are dropped when absent.
    expect_three_path_round_trip<RpcFailureResponse>(
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"EOF while parsing a value at line 1 column 0"}})");
    // The revision is 2^64-1, which neither a signed 64-bit integer nor a double can hold exactly.
    expect_three_path_round_trip<RpcFailureResponse>(
        R"({"jsonrpc":"2.0","id":"x","error":{"code":-32000,"message":"agent RPC failed","data":{"code":"conflict","retryable":false,"field":"value","revision":18446744073709551615,"reason":"gatewayPortInUse"}}})");
    expect_three_path_round_trip<RpcErrorObject>(R"({"code":-32601,"message":"method not found"})");
    expect_three_path_round_trip<RpcErrorData>(R"({"code":"unauthorized","retryable":false,"reason":"pairingSelf"})");
    expect_three_path_round_trip<ClientHello>(
        R"({"clientName":"quorvale-desktop","clientVersion":"1.2.3","minProtocolVersion":0,"maxProtocolVersion":4294967295,"requestedRole":"agent","capabilities":["client.selections","x"]})");
    expect_three_path_round_trip<ServiceHello>(
        R"({"role":"daemon","serviceName":"vezazazoz","serviceVersion":"9","protocolVersion":17,"instanceId":"i","capabilities":[]})");
    // `previous` is 0 here and absent in the next sample; the two must stay distinct.
    expect_three_path_round_trip<EventFrame>(
        R"({"epoch":"e","sequence":18446744073709551615,"previous":0,"event":{"service":"daemon","event":{"type":"taskDeleted","data":{"taskId":"t"}}}})");
    expect_three_path_round_trip<EventFrame>(
        R"({"epoch":"","sequence":1,"event":{"service":"agent","event":{"type":"captureTasksResumed","data":["t"]}}})");
    // The default snapshot is produced by its own writer and pasted into the sample, so its layout
    // is not spelled out here. A change to that layout passes as long as the readers follow it.
    std::string agent_snapshot;
    AgentSnapshot{}.write_json(agent_snapshot);
    expect_three_path_round_trip<Snapshot>(R"({"epoch":"e","sequence":0,"body":{"role":"agent","snapshot":)" + agent_snapshot + "}}");
    // An empty cursor and a zero limit count as given values and are not dropped.
    expect_three_path_round_trip<TablePageParams>(R"({"section":"queue","cursor":"","limit":0})");
    // `total` is 3 with two entries listed, so the reader does not hold one against the other.
    expect_three_path_round_trip<TablePage>(
        R"({"epoch":"e","sequence":2,"section":"queue","total":3,"queue":[{"taskId":"a","order":-1},{"taskId":"b","order":9223372036854775807}],"nextCursor":"n"})");
    expect_three_path_round_trip<TaskSourceBytesDto>(R"({"cdnBytes":0,"proxyBytes":0,"nicBytes":-1})");
    expect_three_path_round_trip<QueueOrderEntryDto>(R"({"taskId":"\u0000\u001f\b\f\n\r\t\\/é","order":0})");
    // Optional members are filled in so that a swapped or forgotten one changes the text. Zeros
    // and negative numbers among them must be written as they stand.
    expect_three_path_round_trip<TaskDto>(
        R"({"taskId":"t","url":"u","fileName":"f","saveDir":"d","status":-1,"downloadedBytes":0,"totalBytes":-9223372036854775808,"errorMessage":"e","createdAt":"c","proxyUrl":"p","queueId":"q","checksum":"s","ignoreTlsErrors":true,"fileMissing":true,"completedAt":"x","referrer":"r","groupId":"g","rssSourceId":"rs","originUrl":"o","autoRoute":"a","sourceBytes":{"cdnBytes":1,"proxyBytes":0,"nicBytes":0},"queueOrder":2147483647,"uploadedBytes":1,"uploadedAtCompletion":2,"seedingStatus":1,"seedingMessage":"m","seedingTimeSecs":3,"seedRatioLimitMilli":-1,"seedPostRatioLimitMilli":0,"seedTimeLimitMinutes":1,"seedInactiveTimeLimitMinutes":2,"seedUploadLimitBps":4})");
}

}  // namespace
}  // namespace quorvale::protocol
