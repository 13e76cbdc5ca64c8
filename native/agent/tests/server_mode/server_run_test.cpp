// server_run_test.cpp: server mode's options from the environment, the access-key policy, the demo
// URL handed to the engine, and the demo download route.
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "../runtime/runtime_test_support.hpp"
#include "server_mode/demo_file.hpp"
#include "server_mode/run.hpp"

namespace quorvale::agent::server_mode {
namespace {

using listener::IpAddress;
using listener::SocketAddress;

// Builds the route state with a token cell that was given no key, and the demo route on unless the
// caller passes false. Tests share this state by pointer, so a later change to it, such as a new
// token cell before make_access, is made on the same object the caller holds.
std::shared_ptr<ServerRouteState> make_state(bool demo = true) {
    auto state = std::make_shared<ServerRouteState>();
    state->token = std::make_shared<agent::ports::CurrentTokenCell>();
    state->demo = demo;
    return state;
}

TEST(ServerModeOptionsTest, FlagsAndQuotes) {
    struct FlagCase {
        std::string_view text;
        bool on;
    };
    // The flag text is matched without regard to case, after outer blanks and quotes are taken
    // off. For "' true '" the blanks inside the inner quotes remain, so the flag reads as off. An
    // unknown word such as "truthy" is also off rather than an error.
    for (const FlagCase& c : {FlagCase{"1", true}, FlagCase{" ON ", true}, FlagCase{"\"yes\"", true}, FlagCase{"'True'", true},
                              FlagCase{"\"' true '\"", false}, FlagCase{"0", false}, FlagCase{"off", false},
                              FlagCase{"", false}, FlagCase{"truthy", false}}) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(env_flag(c.text), c.on);
    }
    struct QuoteCase {
        std::string_view text;
        std::string_view out;
    };
    // Quotes come off in matching pairs: "'a'" in double quotes loses both layers and gives a,
    // while "abc with no closing quote stays as it is. Blanks are dropped outside the quotes and
    // also directly inside them, so " a " in quotes gives a.
    for (const QuoteCase& c : {QuoteCase{" \"http://x\" ", "http://x"}, QuoteCase{"\"'a'\"", "a"},
                               QuoteCase{"\"\"", ""}, QuoteCase{"\"abc", "\"abc"}, QuoteCase{"'a", "'a"},
                               QuoteCase{"\" a \"", "a"}}) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(strip_quotes(c.text), c.out);
    }
}

TEST(ServerModeOptionsTest, AccessKeyPolicyReportsTheFirstBrokenRule) {
    struct Case {
        std::string key;
        std::optional<std::string> refusal;
    };
    // Each refused key breaks a single rule, so the message shows which check caught it. "ab1" has
    // a letter and a digit but just 3 characters; 128 letters plus "1" make 129, one over the
    // limit. In the non-ASCII key the literal is split after \xa9, because a hex escape would
    // otherwise swallow the digits that follow.
    const std::vector<Case> cases = {
        {"abcd1234", std::nullopt},
        {"abc d1234", "access key must not contain spaces or non-ASCII characters"},
        {"abcd\xc3\xa9" "1234", "access key must not contain spaces or non-ASCII characters"},
        {"ab1", "access key must be at least 8 characters"},
        {std::string(128, 'a') + "1", "access key must be at most 128 characters"},
        {"abcdefgh", "access key must contain both letters and digits"},
        {"12345678", "access key must contain both letters and digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(check_access_key(c.key), c.refusal);
    }
}

TEST(ServerModeOptionsTest, ReadsTheEnvironment) {
    MapEnvironment env{{"QUORVALE_BIND", " [::1]:18080 "},
                       {"QUORVALE_TOKEN", "  secret123  "},
                       {"QUORVALE_TOKEN_FORCE", "yes"},
                       {"QUORVALE_WEBROOT", "/srv/ui"},
                       {"QUORVALE_DEMO_URL", "\"\""},
                       {"QUORVALE_DEMO", "1"},
                       {"QUORVALE_LANG", "zh_CN"},
                       {"QUORVALE_ALLOWED_HOSTS", " nas.example.org , ,Downloads.lan,"}};
    // The quoted empty demo URL counts as no URL, which leaves the choice to QUORVALE_DEMO and
    // gives the builtin demo. The host list is split at commas, its items are trimmed, blank items
    // are dropped, and the case of "Downloads.lan" is kept.
    auto options = read_options(env);
    ASSERT_TRUE(options.ok()) << options.error().display();
    EXPECT_EQ(options.value().listen->to_string(), "[::1]:18080");
    EXPECT_EQ(options.value().access_key, "secret123");
    EXPECT_TRUE(options.value().force_token);
    EXPECT_EQ(options.value().webroot, std::filesystem::path("/srv/ui"));
    EXPECT_EQ(options.value().demo, DemoChoice::builtin);
    EXPECT_EQ(options.value().api_text, "zh");
    EXPECT_FALSE(options.value().allow_local_platform);
    EXPECT_EQ(options.value().allowed_hosts, (std::vector<std::string>{"nas.example.org", "Downloads.lan"}));
}

TEST(ServerModeOptionsTest, DefaultsAndRefusals) {
    // The capture must exist before read_options runs, since the refused key shows up as a log
    // record and not as an error.
    log::ScopedCapture capture;
    MapEnvironment env{{"QUORVALE_TOKEN", "short"}, {"QUORVALE_DEMO_URL", " 'https://example.com/f.bin' "}};
    auto options = read_options(env);
    ASSERT_TRUE(options.ok());
    EXPECT_EQ(options.value().listen->to_string(), "0.0.0.0:17800");
    // A key that breaks the policy is dropped and the options are still returned, so a start with
    // such a key goes on without one from the environment.
    EXPECT_FALSE(options.value().access_key);
    EXPECT_EQ(options.value().demo, DemoChoice::external);
    EXPECT_EQ(options.value().demo_url, "https://example.com/f.bin");
    EXPECT_TRUE(options.value().allowed_hosts.empty());
    // Without this flag the loop would pass even if no warning had been logged, because the reason
    // is checked inside the match.
    bool warned = false;
    for (const auto& record : capture.records()) {
        if (record.message == "QUORVALE_TOKEN does not meet the access key policy; ignored") {
            warned = true;
            EXPECT_EQ(record.field("reason"), "access key must be at least 8 characters");
        }
    }
    EXPECT_TRUE(warned);
}

TEST(ServerModeOptionsTest, BadBindAddressIsTheOnlyError) {
    // An address needs both a numeric host and a port: the three texts are a host name, a bare
    // port and an address without a port. Unlike a bad access key, a bad bind address makes
    // read_options fail, and the error quotes the text.
    for (std::string_view bind : {"localhost:80", "17800", "1.2.3.4"}) {
        SCOPED_TRACE(std::string(bind));
        MapEnvironment env{{"QUORVALE_BIND", std::string(bind)}};
        auto options = read_options(env);
        ASSERT_FALSE(options.ok());
        EXPECT_EQ(options.error().display(),
                  "QUORVALE_BIND is invalid: " + std::string(bind) + ": invalid socket address syntax");
    }
}

// The engine fetches the demo from the listener itself: an unspecified bind address would be no
// address to fetch from, and a listener on another address is not reachable on 127.0.0.1.
TEST(ServerModeDemoTest, BuiltinUrlNamesTheBoundListener) {
    struct Case {
        SocketAddress listener;
        std::string url;
    };
    // The empty braces zero the 16 bytes, which is the unspecified address ::. Setting the last
    // byte of the second array to 1 gives the loopback address ::1.
    std::array<std::uint8_t, 16> v6_any{};
    std::array<std::uint8_t, 16> v6_one{};
    v6_one[15] = 1;
    // An unspecified address is replaced by the loopback of its own family, so :: becomes [::1]
    // and not 127.0.0.1. A concrete address is kept. The port is written out even when it is 80,
    // the HTTP default.
    for (const Case& c : {Case{{IpAddress::v4(0, 0, 0, 0), 18080}, "http://127.0.0.1:18080/demo/file"},
                          Case{{IpAddress::v4(127, 0, 0, 1), 17800}, "http://127.0.0.1:17800/demo/file"},
                          Case{{IpAddress::v4(192, 168, 1, 20), 9000}, "http://192.168.1.20:9000/demo/file"},
                          Case{{IpAddress::v6(v6_any), 18080}, "http://[::1]:18080/demo/file"},
                          Case{{IpAddress::v6(v6_one), 80}, "http://[::1]:80/demo/file"}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(builtin_demo_url(c.listener), c.url);
    }
}

TEST(ServerModeDemoTest, RouteAnswersGetAndHeadWithTheRequestedRange) {
    auto runtime = testing::make_runtime();
    async::ManualClock clock;
    auto state = make_state();
    auto routes = make_routes(state, clock);
    EXPECT_TRUE(routes->routes("/demo/file"));
    EXPECT_FALSE(routes->routes("/demo/file/x"));
    // With the demo switched off in the state, the same path is not claimed by the routes at all.
    EXPECT_FALSE(make_routes(make_state(false))->routes("/demo/file"));

    // Runs one request through the handler until it has an answer. Without a range no Range header
    // is added, which differs from sending an empty one.
    const auto ask = [&](std::string method, std::optional<std::string> range) {
        listener::HttpRequest request;
        request.method = std::move(method);
        request.target = "/demo/file";
        if (range) request.headers.add("Range", *range);
        return testing::run(*runtime, routes->handle(std::move(request)));
    };
    // A GET is answered at once with its head; the body follows from the paced writer.
    auto partial_outcome = ask("GET", "bytes=251-260");
    // The answer is a variant: a streamed response carries a body channel, a plain one is
    // complete. get_if gives null for the other kind, so the assertion stops the test before a bad
    // dereference.
    auto* partial = std::get_if<listener::StreamedResponse>(&partial_outcome);
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->head.status, 206u);
    ASSERT_NE(partial->head.headers.first("content-range"), nullptr);
    // Both ends of a byte range are included: 260 - 251 + 1 = 10.
    EXPECT_EQ(*partial->head.headers.first("content-length"), "10");
    auto piece = testing::run(*runtime, partial->body.recv());
    ASSERT_TRUE(piece);
    // The demo content starts again from 0 at offset 251, so offsets 251 to 260 hold 0 to 9. A
    // range served from a wrong offset would show here.
    EXPECT_EQ(*piece, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // The writer pauses on the manual clock after its piece. The test must see it asleep before
    // moving the clock; an advance made too early would leave the writer sleeping and the next
    // recv waiting.
    ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(demo_file::kChunkPause);
    EXPECT_FALSE(testing::run(*runtime, partial->body.recv())) << "the body ends after its last byte";

    auto head_outcome = ask("HEAD", std::nullopt);
    // A HEAD comes back as a complete response, with the length a GET of the whole file would have
    // and no body.
    auto* head = std::get_if<listener::HttpResponse>(&head_outcome);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->status, 200u);
    EXPECT_TRUE(head->body.empty());
    const std::string* length = head->headers.first("content-length");
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(*length, std::to_string(demo_file::kSize));
    EXPECT_EQ(clock.sleepers(), 0u) << "a HEAD starts no writer";

    auto refused = ask("POST", std::nullopt);
    // Checked first because std::get throws if the variant holds the streamed kind.
    ASSERT_TRUE(std::holds_alternative<listener::HttpResponse>(refused));
    EXPECT_EQ(std::get<listener::HttpResponse>(refused).status, 405u);
}

TEST(ServerModeAccessTest, AccessKeyFollowsTheTokenCell) {
    auto state = make_state();
    // The cell is swapped before make_access. After that the key changes through the cell itself,
    // and access_key must return the new value without the access object being rebuilt.
    state->token = std::make_shared<agent::ports::CurrentTokenCell>("first-key-1");
    state->allow_local_platform = true;
    auto access = make_access(state);
    EXPECT_EQ(access->access_key(), "first-key-1");
    state->token->replace("second-key-2");
    EXPECT_EQ(access->access_key(), "second-key-2");
    EXPECT_TRUE(access->allow_local_platform());
}

}  // namespace
}  // namespace quorvale::agent::server_mode
