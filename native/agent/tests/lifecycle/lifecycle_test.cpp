/*
 * Tests the full quit of the agent against fakes: the quit asks the daemon to shut down over the
 * engine link, falls back to a direct request to the published endpoint, waits for the daemon's
 * lock file to be released, and then cancels the root token. A fixture scripts the fake engine and
 * the fake endpoint, and hands both to the quit through a shared context. The quit runs on the
 * runtime's worker threads while the test thread moves a manual clock, so timeouts pass without
 * real waiting. Script the answers before requesting the quit, and check results after the root
 * token is cancelled.
 */
#include "lifecycle/lifecycle.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "../support/fake_engine.hpp"
#include "async/runtime.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "supervisor/supervisor.hpp"

namespace quorvale::agent::lifecycle {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::RpcErrorCode;
using protocol::RpcErrorData;
using agent::testing::FakeEngine;

// The daemon's published endpoint as the quit's fallback sees it, answering from a script.
class FakePublished final : public PublishedDaemon {
public:
    // Defaults to no published daemon, so a test that expects the direct request must set a URL
    // here first.
    Result<std::optional<std::string>, std::string> published = std::optional<std::string>{};
    Result<void, std::string> direct_answer = Result<void, std::string>{};
    // Atomic because the coroutine raises it on a worker thread while the test thread reads it.
    std::atomic<int> direct_calls{0};
    std::string direct_url;

    net::awaitable<Result<std::optional<std::string>, std::string>> find_published() override { co_return published; }
    net::awaitable<Result<void, std::string>> request_shutdown(std::string url) override {
        ++direct_calls;
        // Stored after the counter has gone up, so a raised count alone does not mean the URL is
        // ready; tests read it once the quit has finished.
        direct_url = std::move(url);
        co_return direct_answer;
    }
};

// Member order matters. The context comes last because make_context() reads the members above it,
// and the clock comes before the runtime so that it is destroyed after it, since the context holds
// a plain pointer to the clock.
struct Fixture {
    test_files::TempDir engine_dir;
    async::ManualClock clock;
    std::unique_ptr<async::Runtime> runtime = async::Runtime::create({.worker_threads = 2}).value();
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakePublished> daemon = std::make_shared<FakePublished>();
    async::ShutdownToken root;
    std::shared_ptr<supervisor::DaemonSupervisor> supervisor = supervisor::DaemonSupervisor::create(std::nullopt);
    std::shared_ptr<LifecycleContext> context = make_context();

    std::shared_ptr<LifecycleContext> make_context() {
        auto made = std::make_shared<LifecycleContext>();
        made->executor = runtime->executor();
        made->engine_data_dir = engine_dir.path();
        made->engine = engine;
        made->published = daemon;
        made->shutdown = root;
        made->supervision = supervisor;
        made->clock = &clock;
        return made;
    }

    // The daemon's answer to "system.shutdown" over the client's link; none: it never answers.
    void answer_shutdown(std::optional<Result<void, RpcErrorData>> answer) {
        // A held call stays pending, which drives the quit into its request timeout once the clock
        // has moved far enough.
        if (!answer) return engine->hold("system.shutdown");
        engine->on("system.shutdown", [answer = *answer](const auto&) -> FakeEngine::Reply {
            if (!answer.ok()) return Err(answer.error());
            return boost::json::value();
        });
    }
    std::size_t shutdown_calls() const { return engine->calls_of("system.shutdown").size(); }

    // Lets the quit run, moving the clock a step at a time (and giving the quit real time to
    // react between steps), until the root token is cancelled.
    void run_until_cancelled(std::chrono::milliseconds step = 100ms) {
        // This limit is real time, not manual clock time: a quit that gets stuck fails the
        // assertion below after 30 seconds instead of hanging the run.
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (!root.is_cancelled() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(2ms);
            // Time moves only while something sleeps on the clock, so steps are not spent while
            // the quit is still busy between two waits.
            if (!root.is_cancelled() && clock.sleepers() > 0) clock.advance(step);
        }
        ASSERT_TRUE(root.is_cancelled());
    }

    // Holds the daemon's lease the way a running daemon does.
    int hold_lease() {
        // An flock belongs to the open file description, so this lock also conflicts with a
        // separate open of the same file inside this process. Closing the returned descriptor
        // releases it; the caller must do that.
        const int fd = ::open((engine_dir.path() / "daemon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        return fd;
    }
};

TEST(Lifecycle, RepeatedRequestsStartOneQuitThatStopsTheDaemonFirst) {
    Fixture f;
    f.answer_shutdown(Result<void, RpcErrorData>{});
    // Capture has to start before the request, or the first log line could be missed.
    log::ScopedCapture logs;
    request_full_quit(f.context);
    request_full_quit(f.context);
    request_full_quit(f.context);
    f.run_until_cancelled();
    ASSERT_EQ(f.shutdown_calls(), 1u);
    // The shutdown call carries no params at all, not an empty object.
    EXPECT_FALSE(f.engine->calls_of("system.shutdown").front().params.has_value());
    EXPECT_EQ(f.daemon->direct_calls.load(), 0);
    EXPECT_EQ(logs.count("full quit requested: stopping quorvaled before quorvale-agent"), 1u);
    EXPECT_TRUE(f.supervisor->quitting());
    EXPECT_TRUE(f.context->requested.load());
}

TEST(Lifecycle, AcceptedShutdownWaitsForTheLeaseToBeReleased) {
    Fixture f;
    f.answer_shutdown(Result<void, RpcErrorData>{});
    const int lease = f.hold_lease();
    request_full_quit(f.context);
    // Five probes later the daemon lets go of its lease.
    for (int i = 0; i < 5; ++i) {
        while (f.clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
        // A sleeper exists at this point, so the quit is parked on the clock and must not have
        // cancelled the root. The five rounds cover 5 x 100 ms = 500 ms of manual time with the
        // lease held.
        EXPECT_FALSE(f.root.is_cancelled());
        f.clock.advance(100ms);
    }
    ::close(lease);
    f.run_until_cancelled();
}

TEST(Lifecycle, LeaseKeptTooLongIsReportedAndTheAgentQuitsAnyway) {
    Fixture f;
    f.answer_shutdown(Result<void, RpcErrorData>{});
    const int lease = f.hold_lease();
    log::ScopedCapture logs;
    request_full_quit(f.context);
    // The lease stays locked throughout, so the root can be cancelled only by the quit giving up
    // on it. Steps of 1 s reach that limit in fewer rounds than the default 100 ms.
    f.run_until_cancelled(1s);
    EXPECT_EQ(logs.count("vezazazoz still holds its lease"), 1u);
    ::close(lease);
}

TEST(Lifecycle, FallbackPaths) {
    struct Case {
        std::string name;
        // Empty means the engine never answers, as opposed to answering with an error.
        std::optional<Result<void, RpcErrorData>> answer;
        Result<std::optional<std::string>, std::string> published;
        Result<void, std::string> direct;
        std::string first_warning;
        std::string fallback_error;  // empty when the direct request is accepted
        int direct_calls;
    };
    const RpcErrorData unavailable{.code = RpcErrorCode::unavailable, .retryable = true};
    // Take the second case: the held request times out, the lookup finds no daemon, so there are 0
    // direct calls and the fallback error is kNoDaemonText. In the fourth, the refusal leads to a
    // published URL, so there is 1 direct call, whose own refusal becomes the error.
    const std::vector<Case> cases = {
        {"refused, direct request accepted", Result<void, RpcErrorData>(Err(unavailable)),
         std::optional<std::string>("ws://127.0.0.1:17801/"), Result<void, std::string>{},
         "vezazazoz did not accept shutdown", "", 1},
        {"no answer, no daemon published", std::nullopt, std::optional<std::string>{}, Result<void, std::string>{},
         "vezazazoz shutdown request timed out", std::string(kNoDaemonText), 0},
        {"refused, lookup failed", Result<void, RpcErrorData>(Err(unavailable)),
         Result<std::optional<std::string>, std::string>(Err(std::string("could not read daemon-endpoint.json: denied"))),
         Result<void, std::string>{}, "vezazazoz did not accept shutdown",
         "could not read daemon-endpoint.json: denied", 0},
        {"refused, direct request refused", Result<void, RpcErrorData>(Err(unavailable)),
         std::optional<std::string>("ws://127.0.0.1:17801/"), Result<void, std::string>(Err(std::string("legacy daemon"))),
         "vezazazoz did not accept shutdown", "legacy daemon", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case starts the call counts at zero and gives an uncancelled root
        // token.
        Fixture f;
        f.answer_shutdown(c.answer);
        f.daemon->published = c.published;
        f.daemon->direct_answer = c.direct;
        log::ScopedCapture logs;
        request_full_quit(f.context);
        f.run_until_cancelled(1s);
        EXPECT_EQ(logs.count(c.first_warning), 1u);
        EXPECT_EQ(f.daemon->direct_calls.load(), c.direct_calls);
        if (c.direct_calls > 0) {
            EXPECT_EQ(f.daemon->direct_url, "ws://127.0.0.1:17801/");
        }
        const auto records = logs.records();
        const auto refused = std::find_if(records.begin(), records.end(), [](const auto& r) {
            return r.message == "vezazazoz did not accept shutdown";
        });
        // The timeout case logs a different warning and has no such record, so the error code is
        // checked only where a refusal was logged.
        if (refused != records.end()) {
            EXPECT_EQ(refused->field("code"), "Unavailable");
        }
        const auto fallback = std::find_if(records.begin(), records.end(), [](const auto& r) {
            return r.message == "fallback quorvaled shutdown was not accepted";
        });
        if (c.fallback_error.empty()) {
            EXPECT_EQ(fallback, records.end());
        } else {
            // Must be an ASSERT: the next line dereferences the iterator, which is invalid if no
            // record was found.
            ASSERT_NE(fallback, records.end());
            EXPECT_EQ(fallback->field("error"), c.fallback_error);
        }
    }
}

TEST(Lifecycle, ServerQuitTokenQuitsButASignalDoesNot) {
    {
        Fixture f;
        f.answer_shutdown(Result<void, RpcErrorData>{});
        async::ShutdownToken quit;
        auto task = async::spawn(f.runtime->executor(), quit_on_shutdown_task(quit, f.root, f.context));
        // Cancelling the root alone stands for a signal: the watching task must end without
        // starting a quit.
        f.root.cancel();
        // Joining first gives the two checks below their meaning, because after it the task can no
        // longer start a quit.
        EXPECT_TRUE(f.runtime->block_on(task.join()).value().ok());
        EXPECT_FALSE(f.context->requested.load());
        EXPECT_EQ(f.shutdown_calls(), 0u);
    }
    {
        Fixture f;
        f.answer_shutdown(Result<void, RpcErrorData>{});
        async::ShutdownToken quit;
        auto task = async::spawn(f.runtime->executor(), quit_on_shutdown_task(quit, f.root, f.context));
        // Here the root is left alone, so its later cancellation shows that the quit ran through
        // to its end.
        quit.cancel();
        f.run_until_cancelled();
        EXPECT_TRUE(f.context->requested.load());
        EXPECT_EQ(f.shutdown_calls(), 1u);
    }
}

}  // namespace
}  // namespace quorvale::agent::lifecycle
