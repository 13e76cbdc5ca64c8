// The pure rules of the sealed peer routes: the received directory, the daemon's answer to a task
// creation, when a refused creation is tried again without its directory, the task request sent
// to the daemon, the daemon's sink over the engine, and how a refusal of the sealed-request check
// is answered.
#include "device_link/service/peer_routes.hpp"

#include <gtest/gtest.h>

#include "../../support/fake_engine.hpp"
#include "../../test_runtime.hpp"

namespace quorvale::agent::device_link::service {
namespace {

namespace json = boost::json;
using api::ApiHostError;
using protocol::RpcErrorCode;

TEST(PeerRoutesTest, ReceivedDirectoryIsKeptOnlyWhenAbsoluteAndWithoutParentSteps) {
    // The text is trimmed, then must start with exactly one slash; a second slash or a backslash
    // right after it is refused, as in "//server/share". A parent step is a whole component equal
    // to "..", with both kinds of slash as separators: "/a\\..\\b" is refused while "/a/..b/c.."
    // is kept. The NUL row passes its length of 4, because without it the string would end at "/a"
    // and be a valid directory.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/home/u/Downloads", "/home/u/Downloads"},
        {"  /srv/in\t", "/srv/in"},
        {"/", "/"},
        {"/a/..b/c..", "/a/..b/c.."},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"relative/dir", std::nullopt},
        {"C:\\Users\\u", std::nullopt},
        {"/a/../b", std::nullopt},
        {"/a/..", std::nullopt},
        {"/a\\..\\b", std::nullopt},
        {"//server/share", std::nullopt},
        {"/\\server", std::nullopt},
        {std::string("/a\0b", 4), std::nullopt},
    };
    for (const auto& [given, kept] : cases) EXPECT_EQ(normalize_save_dir(given), kept) << given;
}

TEST(PeerRoutesTest, DaemonAnswerGivesTheTaskIdTextOrAnInternalError) {
    using Reply = Result<json::value, protocol::RpcErrorObject>;
    EXPECT_EQ(created_task_id(Reply(json::value{{"taskId", "t-1"}})).value(), "t-1");
    // Only the type of taskId is checked, so an empty text is still passed on as the id.
    EXPECT_EQ(created_task_id(Reply(json::value{{"taskId", ""}})).value(), "");
    const ApiHostError no_id = ApiHostError::internal("daemon returned no taskId");
    // These are a number, a missing key, an answer that is not an object, and a null. All four
    // must end in the same internal error rather than an exception from the JSON access.
    for (const json::value& answer : {json::value{{"taskId", 7}}, json::value{{"id", "t"}}, json::value("t-1"),
                                      json::value{{"taskId", nullptr}}}) {
        const auto read = created_task_id(Reply(answer));
        ASSERT_FALSE(read.ok()) << json::serialize(answer);
        EXPECT_EQ(read.error(), no_id);
    }
}

TEST(PeerRoutesTest, DaemonFailuresMapByCodeAndOnlyARefusedRequestIsRetried) {
    struct Row {
        // A nullopt stands for a failure that carries a message but no data, and therefore no
        // code.
        std::optional<RpcErrorCode> code;
        ApiHostError expected;
        bool retried;
    };
    // The daemon's message survives only in bad_request, conflict and internal; the other host
    // errors have a fixed form. A timeout is reported as unavailable, and codes with no host error
    // of their own become internal, as does a failure without a code.
    const std::vector<Row> rows = {
        {RpcErrorCode::invalid_argument, ApiHostError::bad_request("bad dir"), true},
        {RpcErrorCode::unauthorized, ApiHostError::unauthorized(), false},
        {RpcErrorCode::not_found, ApiHostError::not_found(), false},
        {RpcErrorCode::conflict, ApiHostError::conflict("bad dir"), false},
        {RpcErrorCode::unavailable, ApiHostError::unavailable(), false},
        {RpcErrorCode::timeout, ApiHostError::unavailable(), false},
        {RpcErrorCode::internal, ApiHostError::internal("bad dir"), false},
        {RpcErrorCode::cancelled, ApiHostError::internal("bad dir"), false},
        {RpcErrorCode::unsupported, ApiHostError::internal("bad dir"), false},
        {RpcErrorCode::protocol_incompatible, ApiHostError::internal("bad dir"), false},
        {std::nullopt, ApiHostError::internal("bad dir"), false},
    };
    for (const auto& row : rows) {
        protocol::RpcErrorObject failure{.message = "bad dir"};
        // Data is attached only when the row has a code, so the last row exercises the path where
        // there is nothing to map.
        if (row.code) failure.data = protocol::RpcErrorData{.code = *row.code};
        const auto read = created_task_id(Result<json::value, protocol::RpcErrorObject>(Err(failure)));
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), row.expected) << read.error().display();
        // The retry decision is made from the mapped host error and not from the daemon's code, so
        // a change in the mapping also changes what is tried again. Only bad_request leads to a
        // second attempt.
        EXPECT_EQ(retry_without_directory(read.error()), row.retried) << read.error().display();
    }
}

// The daemon's sink sends the request as a whole task creation and reads the id the engine gave,
// or its refusal in the host's terms.
TEST(PeerRoutesTest, TheDaemonSinkCreatesTheTaskThroughTheEngine) {
    using agent::testing::FakeEngine;
    auto runtime = agent::testing::make_runtime();
    auto engine = std::make_shared<FakeEngine>();
    // The two replies are queued for the same method and used up in order, so the first
    // create_task gets the id and the second gets the refusal.
    engine->push_reply_for("daemon.task.create", json::value{{"taskId", "t-7"}});
    engine->push_reply_for("daemon.task.create", Err(FakeEngine::domain_error(RpcErrorCode::unauthorized)));
    DaemonTaskSink sink(engine);
    const auto request = task_request_value("https://example.com/f.iso", "f.iso", "/srv/in");
    EXPECT_EQ(agent::testing::run(*runtime, sink.create_task(request)).value(), "t-7");
    EXPECT_EQ(agent::testing::run(*runtime, sink.create_task(request)).error(), ApiHostError::unauthorized());
    const auto calls = engine->calls_of("daemon.task.create");
    // The count is asserted before the first call is indexed, because an EXPECT would go on to
    // read past the end of an empty list.
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_TRUE(calls[0].params.has_value());
    // The request is nested under "request" beside an explicit unattended flag of false. The whole
    // object is compared, so an extra or missing key fails.
    EXPECT_EQ(*calls[0].params, (json::value{{"request", request.to_value()}, {"unattended", false}}));
}

TEST(PeerRoutesTest, TaskRequestCarriesExactlyTheThreeTexts) {
    const auto built = task_request_value("https://example.com/f.iso", "f.iso", "/srv/in");
    // Only three fields are set on a default request, and whole objects are compared, so the
    // builder may not fill in any other field.
    protocol::CreateTaskRequest expected;
    expected.url = "https://example.com/f.iso";
    expected.file_name = "f.iso";
    expected.save_dir = "/srv/in";
    EXPECT_EQ(built, expected);
    // Empty texts are carried over as empty texts; the builder neither rejects them nor puts a
    // default in their place.
    const auto bare = task_request_value("https://example.com/f.iso", "", "");
    EXPECT_EQ(bare.file_name, "");
    EXPECT_EQ(bare.save_dir, "");
}

TEST(PeerRoutesTest, CheckRefusalsBecomePeerRefusalsOrHostErrors) {
    namespace sealed = quorvale::link::sealed;
    using quorvale::link::LinkErrc;
    using quorvale::link::link_error;
    const auto refusal = [](api::LinkRejectReason reason) { return ApiHostError::link_unauthorized(reason); };
    // A refusal can arrive as a reason text or as a link error, and both forms must end the same
    // way: kReasonClockSkew and LinkErrc::clock_skew each give ClockSkew. Link errors that say
    // nothing about the peer's standing become host errors, with the store's detail kept in the
    // message. The text of a refused request goes back as a bad request.
    const std::vector<std::pair<sealed::SealedRejection, ApiHostError>> rows = {
        {sealed::SealedRejection::unauthorized(sealed::kReasonNotPaired), refusal(api::LinkRejectReason::NotPaired)},
        {sealed::SealedRejection::unauthorized(sealed::kReasonClockSkew), refusal(api::LinkRejectReason::ClockSkew)},
        {sealed::SealedRejection::unauthorized(sealed::kReasonUnauthorized), refusal(api::LinkRejectReason::Unauthorized)},
        {sealed::SealedRejection::failed(link_error(LinkErrc::authentication_failed)), refusal(api::LinkRejectReason::Unauthorized)},
        {sealed::SealedRejection::failed(link_error(LinkErrc::clock_skew)), refusal(api::LinkRejectReason::ClockSkew)},
        {sealed::SealedRejection::failed(link_error(LinkErrc::not_paired)), refusal(api::LinkRejectReason::NotPaired)},
        {sealed::SealedRejection::failed(link_error(LinkErrc::unavailable)), ApiHostError::unavailable()},
        {sealed::SealedRejection::failed(link_error(LinkErrc::store, "disk full")),
         ApiHostError::internal("link store error: disk full")},
        {sealed::SealedRejection::refused("invalid url"), ApiHostError::bad_request("invalid url")},
    };
    for (const auto& [rejection, expected] : rows) {
        const ApiHostError got = host_error_of(rejection);
        EXPECT_EQ(got, expected) << got.display();
        // The reason is compared on its own as well, so a wrong one is caught even if equality or
        // the displayed text leaves it out.
        EXPECT_EQ(got.reason(), expected.reason()) << got.display();
    }
}

}  // namespace
}  // namespace quorvale::agent::device_link::service
