// The JSON-RPC machinery of /jsonrpc: single calls and batches, the token parameter rule,
// system.multicall and the reading failures.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "aria2_test_support.hpp"

namespace quorvale::api {
namespace {

using testing::Aria2Host;

// Replies are compared as text, so the order of the keys and the absence of spaces count as much
// as the values.
constexpr std::string_view kVersionResult =
    R"({"version":"1.37.0","enabledFeatures":["Async DNS","BitTorrent","GZip","HTTPS","Message Digest"]})";

// The id is inserted as raw JSON: a number or null goes in as it is, while a text id must bring
// its own quotes. The doubled braces are how fmt writes one literal brace.
std::string version_reply(std::string_view id) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, kVersionResult);
}

// The message goes in without JSON escaping, so it must not contain quotes or backslashes. The
// code is fixed at 1; replies with -32600 or -32700 are written out in full by the tests.
std::string fault_reply(std::string_view id, std::string_view message) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":1,"message":"{}"}}}})", id, message);
}

// The token is the one configured on the server, not the one the call carries; that stands inside
// the body. An empty token means none is configured. With header_authorised set, the call counts
// as proven before its parameters are looked at.
struct MachineryRow {
    std::string body;
    std::string token;
    bool header_authorised;
    std::string reply;
};

TEST(JsonRpcMachinery, RequestsBatchesAndTheTokenRule) {
    auto runtime = testing::api_runtime();
    auto host = std::make_shared<Aria2Host>();
    // The rows show the order of the checks. An element that is no object, as in [1], still gets
    // an answer with a null id: without a token it fails on its empty method name, with one it is
    // refused before the name is looked up. A bare 7 outside an array is an invalid request
    // instead. In the trailing text row the object takes 29 bytes and the space is the 30th, so
    // the stray x is reported at column 31.
    const std::vector<MachineryRow> rows = {
        {"[]", "", false, "[]"},
        {"[1]", "", false, "[" + fault_reply("null", "No such method: ") + "]"},
        {"[1]", "tok", false, "[" + fault_reply("null", "Unauthorized") + "]"},
        {"7", "", false, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
        {R"("text")", "", false, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
        {R"({"method":"aria2.getVersion"} x)", "", false,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 31"}})"},
        {R"({"method":"aria2.getVersion"})", "", false, version_reply("null")},
        {R"({"id":{"a":[1]},"method":"aria2.getVersion","jsonrpc":"1.0"})", "", false, version_reply(R"({"a":[1]})")},
        // With a token: the right parameter passes and is taken out; one byte off or longer is refused.
        {R"({"id":1,"method":"aria2.getVersion","params":["token:secret"]})", "secret", false, version_reply("1")},
        {R"({"id":1,"method":"aria2.getVersion","params":["token:secreu"]})", "secret", false, fault_reply("1", "Unauthorized")},
        {R"({"id":1,"method":"aria2.getVersion","params":["token:secret1"]})", "secret", false, fault_reply("1", "Unauthorized")},
        {R"({"id":1,"method":"aria2.getVersion","params":[]})", "secret", false, fault_reply("1", "Unauthorized")},
        {R"({"id":1,"method":"aria2.getVersion"})", "secret", false, fault_reply("1", "Unauthorized")},
        {R"({"id":1,"method":"aria2.getVersion","params":{"a":1}})", "secret", false, fault_reply("1", "Unauthorized")},
        {R"({"id":1,"method":"aria2.getVersion","params":[5]})", "secret", false, fault_reply("1", "Unauthorized")},
        // The header already proved it: a token parameter with any secret is dropped silently.
        {R"({"id":1,"method":"aria2.getGid","params":[]})", "secret", true, fault_reply("1", "No such method: aria2.getGid")},
        {R"({"id":"x","method":"aria2.getUris","params":["token:wrong","ab"]})", "secret", true,
         fault_reply(R"("x")", "GID ab is not found")},
        {R"({"id":2,"method":"aria2.getUris","params":{"a":1}})", "", false, fault_reply("2", "params must be an array")},
        // Without a token a "token:" parameter goes whatever follows; "token" (five bytes) stays.
        {R"({"id":3,"method":"aria2.getUris","params":["token:","ab"]})", "", false, fault_reply("3", "GID ab is not found")},
        {R"({"id":3,"method":"aria2.getUris","params":["token","ab"]})", "", false, fault_reply("3", "GID token is not found")},
        {R"({"id":4,"method":"system.listNotifications","params":["token:nope"]})", "secret", false,
         R"({"jsonrpc":"2.0","id":4,"result":["aria2.onDownloadStart","aria2.onDownloadPause","aria2.onDownloadStop",)"
         R"("aria2.onDownloadComplete","aria2.onDownloadError","aria2.onBtDownloadComplete"]})"},
        {R"({"id":5,"method":"aria2.onDownloadStart"})", "", false, fault_reply("5", "No such method: aria2.onDownloadStart")},
        {R"({"id":5,"method":"aria2.GetVersion"})", "", false, fault_reply("5", "No such method: aria2.GetVersion")},
        {R"({"id":6,"method":"aria2.shutdown"})", "", false, fault_reply("6", "aria2.shutdown is not supported by Quorvale.")},
    };
    // The rows share one host without tasks, so a GID lookup that gets past the token rule ends in
    // "is not found". That message also names the parameter that was left in first place, which
    // shows whether the token was taken out.
    for (const auto& row : rows) {
        EXPECT_EQ(testing::rpc(*runtime, host, row.body, row.token, row.header_authorised), row.reply)
            << row.body << " token=" << row.token;
    }
    const std::string parse_error = testing::rpc(*runtime, host, "{");
    EXPECT_EQ(parse_error, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 column 1"}})");
    // The brackets are balanced, so only the depth of 200 can make this fail. Just the code is
    // looked for, which leaves the wording and position of the message open.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_NE(testing::rpc(*runtime, host, deep).find("-32700"), std::string::npos);
}

TEST(JsonRpcMachinery, ListMethodsNamesTheWholeTableWithoutAToken) {
    auto runtime = testing::api_runtime();
    // A token is configured and the call carries none, yet the listing is answered.
    const std::string listed = testing::rpc(*runtime, std::make_shared<Aria2Host>(), R"({"id":1,"method":"system.listMethods"})", "t");
    const auto value = protocol::json_text::parse_value(listed).value();
    const auto& names = value.at("result").as_array();
    // An ASSERT, because the fixed index 33 below would be out of range in a shorter list. With 36
    // names the last index is 35, so one more name stands between system.multicall and the last
    // one.
    ASSERT_EQ(names.size(), 36u);
    EXPECT_EQ(names.front(), "aria2.addUri");
    EXPECT_EQ(names[33], "system.multicall");
    EXPECT_EQ(names.back(), "system.listNotifications");
}

TEST(JsonRpcMachinery, MulticallEntriesAndPerEntryTokens) {
    auto runtime = testing::api_runtime();
    auto host = std::make_shared<Aria2Host>();
    // One entry for each outcome: a nested multicall, an entry without methodName and a call that
    // works. A result is wrapped in an array of one element while a fault stays a bare object,
    // which is how a client tells them apart. A failing entry does not stop those after it.
    const std::string three = R"({"id":9,"method":"system.multicall","params":[[{"methodName":"system.multicall"},)"
                              R"({"params":[]},{"methodName":"aria2.getVersion"}]]})";
    EXPECT_EQ(testing::rpc(*runtime, host, three),
              fmt::format(R"({{"jsonrpc":"2.0","id":9,"result":[{{"code":1,"message":"Recursive system.multicall forbidden."}},)"
                          R"({{"code":1,"message":"Missing methodName."}},[{}]]}})",
                          kVersionResult));

    // The outer call carries no token and still runs, because the token is checked for each entry
    // on its own. The right token passes, a wrong one is refused, the listing needs none, and
    // tellStatus gets as far as looking up its GID. The closing 7 is no object and counts as an
    // entry without methodName. The listing's result is itself an array, so it appears in double
    // brackets.
    const std::string tokens =
        R"({"id":1,"method":"system.multicall","params":[[{"methodName":"aria2.getVersion","params":["token:k"]},)"
        R"({"methodName":"aria2.getVersion","params":["token:x"]},{"methodName":"system.listNotifications"},)"
        R"({"methodName":"aria2.tellStatus","params":["token:k","ff"]},7]]})";
    const std::string reply = testing::rpc(*runtime, host, tokens, "k");
    EXPECT_EQ(reply, fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":[[{}],{{"code":1,"message":"Unauthorized"}},)"
                                 R"([["aria2.onDownloadStart","aria2.onDownloadPause","aria2.onDownloadStop",)"
                                 R"("aria2.onDownloadComplete","aria2.onDownloadError","aria2.onBtDownloadComplete"]],)"
                                 R"({{"code":1,"message":"GID ff is not found"}},{{"code":1,"message":"Missing methodName."}}]}})",
                                 kVersionResult));

    // The missing list is reported rather than a missing token, although a token is configured.
    EXPECT_EQ(testing::rpc(*runtime, host, R"({"id":2,"method":"system.multicall"})", "k"),
              fault_reply("2", "The parameter at 0 is required but missing."));
    // The token is taken out before positions are counted, so the object after it is the parameter
    // at 0.
    EXPECT_EQ(testing::rpc(*runtime, host, R"({"id":2,"method":"system.multicall","params":["token:k",{}]})", "k"),
              fault_reply("2", "The parameter at 0 has wrong type."));
    // Params given as an object count as no parameters here, where aria2.getUris answers "params
    // must be an array".
    EXPECT_EQ(testing::rpc(*runtime, host, R"({"id":2,"method":"system.multicall","params":{"x":1}})"),
              fault_reply("2", "The parameter at 0 is required but missing."));
}


// `count` calls of `call`, as a batch or as the entries of one multicall with id 5.
std::string many_calls(bool batch, std::size_t count, std::string_view call) {
    // The comma goes before each call but the first, so a count of 3 gives call,call,call and a
    // count of 0 leaves the list empty.
    std::string calls;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) calls += ',';
        calls += call;
    }
    if (batch) return "[" + calls + "]";
    return R"({"id":5,"method":"system.multicall","params":[[)" + calls + "]]}";
}

TEST(JsonRpcMachinery, ARequestOfTooManyCallsOrTooLongAReplyIsRefusedAsAWhole) {
    auto runtime = testing::api_runtime();
    auto host = std::make_shared<Aria2Host>();
    // A refused batch is answered by one object with a null id, not by an array, since no single
    // call's id stands for the whole. A refused multicall is one call and keeps its id, the 5 that
    // many_calls writes.
    const std::string refused_batch = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})";
    const std::string refused_multicall = R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"invalid request"}})";
    const std::string batch_call = R"({"method":"aria2.getVersion"})";
    const std::string entry = R"({"methodName":"aria2.getVersion"})";

    // One over the limit: nothing runs. Exactly at it: every call is answered.
    struct Row {
        std::string body;
        std::string refusal;
    };
    // In the last row two multicalls of half the limit fill an even limit exactly, and the plain
    // call after them goes over it: with a limit of 100 that would be 50 + 50 + 1 = 101. Neither
    // multicall is too large alone, so the refusal shows that the entries are added up over the
    // batch.
    const std::vector<Row> over = {
        {many_calls(true, jsonrpc::kMaxCallsPerRequest + 1, batch_call), refused_batch},
        {many_calls(false, jsonrpc::kMaxCallsPerRequest + 1, entry), refused_multicall},
        // The entries of multicalls inside a batch count with the batch.
        {"[" + many_calls(false, jsonrpc::kMaxCallsPerRequest / 2, entry) + "," +
             many_calls(false, jsonrpc::kMaxCallsPerRequest / 2, entry) + "," + batch_call + "]",
         refused_batch},
    };
    // The bodies repeat one call many times, so only their first 80 characters go into a failure
    // message.
    for (const auto& row : over) EXPECT_EQ(testing::rpc(*runtime, host, row.body), row.refusal) << row.body.substr(0, 80);

    // Counting the answers shows that a request exactly at the limit is neither refused nor cut
    // short.
    const std::string whole_batch = testing::rpc(*runtime, host, many_calls(true, jsonrpc::kMaxCallsPerRequest, batch_call));
    EXPECT_EQ(protocol::json_text::parse_value(whole_batch).value().as_array().size(), jsonrpc::kMaxCallsPerRequest);
    const std::string whole_multicall = testing::rpc(*runtime, host, many_calls(false, jsonrpc::kMaxCallsPerRequest, entry));
    EXPECT_EQ(protocol::json_text::parse_value(whole_multicall).value().at("result").as_array().size(),
              jsonrpc::kMaxCallsPerRequest);

    // Each listing holds one task of a 1 MiB name: the replies of a few dozen calls pass the limit.
    protocol::TaskDto large = testing::task_of("b0000000-0000-4000-8000-000000000000", 1);
    large.file_name = std::string(1024 * 1024, 'n');
    host->tasks = {large};
    // The division rounds down, so adding 2 puts the names alone above the limit: a limit of 16
    // MiB would give 18 calls. The count must also stay within kMaxCallsPerRequest, because too
    // many calls are refused with the same text and the test would then pass without reaching the
    // reply limit.
    const std::size_t calls = jsonrpc::kMaxReplyBytes / large.file_name.size() + 2;
    // The long name is reported under "files", so that key has to be among those asked for.
    const std::string listing = R"({"method":"aria2.tellActive","params":[["gid","files"]]})";
    const std::string listing_entry = R"({"methodName":"aria2.tellActive","params":[["gid","files"]]})";
    EXPECT_EQ(testing::rpc(*runtime, host, many_calls(true, calls, listing)), refused_batch);
    EXPECT_EQ(testing::rpc(*runtime, host, many_calls(false, calls, listing_entry)), refused_multicall);
    // A single call is bounded by what it reports, not by the limit of a batch.
    host->tasks.assign(jsonrpc::kMaxReplyBytes / large.file_name.size() + 1, large);
    // The list now holds one copy more than the limit divided by the name's size, so the names of
    // this one reply exceed the limit, and it is still returned in full.
    EXPECT_GT(testing::rpc(*runtime, host, listing).size(), jsonrpc::kMaxReplyBytes);
}

}  // namespace
}  // namespace quorvale::api
