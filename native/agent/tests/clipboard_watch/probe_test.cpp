// probe_test.cpp: the capture submission of copied links and the probes of doubtful ones:
// parameters, verdicts, the two-probe limit and the 6-second limit, with time moved by hand.
#include "clipboard_watch/probe.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "async/task.hpp"
#include "base/log_capture.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::clipboard_watch {
namespace {

using namespace std::chrono_literals;
using Answer = Result<json::value, protocol::RpcErrorData>;

// Answers agent.capture.list with `list_answer`, agent.capture.submit with the next of
// `submit_answers` (success once they are used up) and daemon.link.probe with `probe_answer`, after
// `engine_delay` of the engine's own (manual) time.
class FakeLocalDispatch final : public LocalDispatch {
public:
    // Each call is recorded before it is answered, so a test can see a probe that is still waiting
    // for its answer. What is neither a listing nor a probe is answered as a submission.
    net::awaitable<Answer> dispatch_local(std::string method, json::value params) override {
        const bool is_probe = method == "daemon.link.probe";
        {
            // This lock ends before the sleep below. Held over the co_await, it would block
            // calls_copy() in the waiting test, and the coroutine could resume on another thread
            // than the one that locked the mutex.
            std::lock_guard lock(mutex);
            calls.emplace_back(method, json::serialize(params));
            // Counted up before the sleep and down after it, so probes that overlap in engine time
            // show up together in the maximum.
            if (is_probe) max_in_flight = std::max(max_in_flight, ++in_flight);
            if (method == "agent.capture.list") co_return list_answer;
            if (!is_probe) {
                if (submit_answers.empty()) co_return Answer(json::value(json::object{}));
                Answer answer = submit_answers.front();
                submit_answers.erase(submit_answers.begin());
                co_return answer;
            }
        }
        // Only probes get here. With the default delay of zero the answer comes without the engine
        // clock being moved, which the tests that leave both alone rely on.
        co_await engine_clock.sleep_for(engine_delay);
        std::lock_guard lock(mutex);
        --in_flight;
        co_return probe_answer;
    }

    // Returns a copy made under the lock, because coroutines on the runtime's threads may add
    // calls while the test thread looks.
    std::vector<std::pair<std::string, std::string>> calls_copy() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::mutex mutex;
    // Method and serialized parameters, in order of arrival. Tests compare the JSON as text, so
    // the order of the keys counts too.
    std::vector<std::pair<std::string, std::string>> calls;
    int in_flight = 0;
    int max_in_flight = 0;
    // An empty list means that nothing is pending, so by default no link is held back from
    // submission.
    Answer list_answer = json::value(json::array{});
    std::vector<Answer> submit_answers;
    Answer probe_answer = json::value(nullptr);
    // Separate from the clock given to probe_link, so a test can let the probe's time limit pass
    // while the engine has still not answered, and the other way round.
    async::ManualClock engine_clock;
    async::Clock::duration engine_delay = 0s;
};

// With no field given, a record matches by its message alone; otherwise one and the same record
// must have both the message and exactly this value in the field.
bool probe_logged(const log::ScopedCapture& capture, std::string_view message, std::string_view field = {},
                  std::string_view value = {}) {
    for (const auto& record : capture.records()) {
        if (record.message == message && (field.empty() || record.field(field) == value)) return true;
    }
    return false;
}

protocol::RpcErrorData rpc_error(protocol::RpcErrorCode code) {
    protocol::RpcErrorData data;
    data.code = code;
    return data;
}

TEST(ClipboardSubmit, JoinsLinksIntoOneSubmission) {
    // The links travel as one string with a newline between them, not as an array, and in the
    // order given.
    EXPECT_EQ(json::serialize(submit_params({"https://a.example/1.zip", "magnet:?xt=urn:btih:x", "https://c.example/3"})),
              R"({"request":{"url":"https://a.example/1.zip\nmagnet:?xt=urn:btih:x\nhttps://c.example/3"},"silent":false})");
}

// The body of agent.capture.submit for these links.
std::string submitted(std::vector<std::string> links) { return json::serialize(submit_params(links)); }

// Builds the answer of agent.capture.list. The id is made from the URL, so different links get
// different ids.
json::value pending_list(std::vector<std::string> urls) {
    json::array list;
    for (auto& url : urls) list.push_back(json::object{{"transactionId", "t-" + url}, {"url", url}});
    return list;
}

// In each row, queued and released together name every link of the row, so the state of each one
// is checked after the hand-over.
struct SubmitRow {
    const char* name;
    std::vector<std::string> links;        // as the watch hands them over
    Answer listed;                         // the pending captures as agent.capture.list answers
    std::vector<Answer> answers;           // agent.capture.submit's answers, in order
    std::vector<std::string> submissions;  // the bodies it was sent
    std::vector<std::string> queued;       // links kept out of the watch for the window
    std::vector<std::string> released;     // links the next copy takes again
    const char* refusal;                   // the code of the logged refusal, if any
};

TEST(ClipboardSubmit, QueuesWhatFitsAndNothingAlreadyPending) {
    const std::string a = "https://a.example/1.zip", b = "https://b.example/2.zip", c = "https://c.example/3.zip";
    const Answer ok = json::value(json::object{{"transactionIds", json::array{"t"}}});
    const Answer full = Err(rpc_error(protocol::RpcErrorCode::unavailable));
    // In the second row the submission of all three is refused, so each link is sent alone: a is
    // taken, b refused, c taken, which leaves only b free. A single refused link is not sent a
    // second time, as that would repeat the same request. A pending link is left out of the
    // submission but still enters the window, and a failed listing holds nothing back.
    const SubmitRow rows[] = {
        {"all at once", {a, b, c}, pending_list({}), {ok}, {submitted({a, b, c})}, {a, b, c}, {}, nullptr},
        {"refused whole, then one by one",
         {a, b, c},
         pending_list({}),
         {full, ok, full, ok},
         {submitted({a, b, c}), submitted({a}), submitted({b}), submitted({c})},
         {a, c},
         {b},
         "Unavailable"},
        {"one link refused", {a}, pending_list({}), {full}, {submitted({a})}, {}, {a}, "Unavailable"},
        {"already pending, by its normalized form",
         {a, b, c},
         pending_list({"HTTPS://B.Example/2.zip/"}),
         {ok},
         {submitted({a, c})},
         {a, b, c},
         {},
         nullptr},
        {"all pending", {a, b, c}, pending_list({a, b, c}), {}, {}, {a, b, c}, {}, nullptr},
        {"list unavailable",
         {a, b, c},
         Err(rpc_error(protocol::RpcErrorCode::unavailable)),
         {ok},
         {submitted({a, b, c})},
         {a, b, c},
         {},
         nullptr},
    };
    auto runtime = testing::make_runtime();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto dispatch = std::make_shared<FakeLocalDispatch>();
        dispatch->list_answer = row.listed;
        // A copy, since the fake removes each answer as it gives it out and the row is const.
        dispatch->submit_answers = row.answers;
        // This clock is not moved in the test, so a queued link is still inside its window when it
        // is checked below.
        async::ManualClock clock;
        auto recent = std::make_shared<RecentLinks>(clock);
        // Handed over as the watch hands links: claimed first.
        for (const auto& link : row.links) ASSERT_TRUE(recent->claim(link));
        log::ScopedCapture capture;
        testing::run(*runtime, submit_direct(dispatch, row.links, recent));

        std::vector<std::string> bodies;
        // Leaves out the agent.capture.list calls, which are recorded in the same list but are not
        // submissions.
        for (const auto& [method, body] : dispatch->calls_copy()) {
            if (method == "agent.capture.submit") bodies.push_back(body);
        }
        EXPECT_EQ(bodies, row.submissions);
        // claim() is not a plain question: when it returns true the link is taken. The checks hold
        // because each link is asked for once per row.
        for (const auto& link : row.queued) EXPECT_FALSE(recent->claim(link)) << link << " is in the window";
        for (const auto& link : row.released) EXPECT_TRUE(recent->claim(link)) << link << " is free again";
        std::size_t refusals = 0;
        // Adds 1 for each matching record. The second row gets two refusals, for the whole and for
        // b, but still expects a count of 1.
        for (const auto& record : capture.records()) refusals += record.message == "clipboard capture rejected";
        EXPECT_EQ(refusals, row.refusal ? 1u : 0u) << "a hand-over logs its refusal once";
        if (row.refusal) {
            EXPECT_TRUE(probe_logged(capture, "clipboard capture rejected", "code", row.refusal));
        }
    }
}

// The answer is kept as JSON text and goes through the protocol's own reader, so the object,
// tagged and array forms are tested along with the verdict.
struct VerdictRow {
    const char* name;
    const char* answer;
    bool submits;
};

TEST(ClipboardProbe, VerdictDecidesTheSubmission) {
    // A clear verdict decides alone: notResource wins even over a final URL ending in .zip. Only
    // unknown falls back on the extension of the final URL's path, where case and query do not
    // count: setup.EXE passes although the user set holds just txt, and notes.txt?x=1 passes
    // through that set. A page, an empty path or text that is no URL gives no download.
    const VerdictRow rows[] = {
        {"resource without extension", R"({"verdict":"resource","finalUrl":"","fileName":"","mime":"","totalBytes":0})", true},
        {"resource as a tagged object", R"({"verdict":{"resource":null},"finalUrl":"","fileName":"","mime":"","totalBytes":0})", true},
        {"resource in the array form", R"(["resource","","","",0])", true},
        {"not a resource", R"({"verdict":"notResource","finalUrl":"https://a.example/x.zip","fileName":"","mime":"","totalBytes":0})", false},
        {"unknown with a download name", R"({"verdict":"unknown","finalUrl":"https://cdn.example/d/setup.EXE","fileName":"","mime":"","totalBytes":0})", true},
        {"unknown with a user extension", R"({"verdict":"unknown","finalUrl":"https://cdn.example/notes.txt?x=1","fileName":"","mime":"","totalBytes":0})", true},
        {"unknown with a page", R"({"verdict":"unknown","finalUrl":"https://cdn.example/index.html","fileName":"","mime":"","totalBytes":0})", false},
        {"unknown with an empty path", R"({"verdict":"unknown","finalUrl":"https://cdn.example","fileName":"","mime":"","totalBytes":0})", false},
        {"unknown with a single slash", R"({"verdict":"unknown","finalUrl":"https://cdn.example/","fileName":"","mime":"","totalBytes":0})", false},
        {"unknown with no URL", R"({"verdict":"unknown","finalUrl":"not a url/setup.exe","fileName":"","mime":"","totalBytes":0})", false},
    };
    const classify::ExtensionSet user{"txt"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = protocol::LinkProbeResult::from_value(json::parse(row.answer));
        // Stops here if the answer cannot be read, because the next line takes the value out of
        // the result.
        ASSERT_TRUE(read.ok()) << read.error().display();
        EXPECT_EQ(probe_says_download(read.value(), user), row.submits);
    }
}

// A null log_line means that the row makes no check of the log, not that the log must be empty.
struct OutcomeRow {
    const char* name;
    Answer answer;
    ProbeOutcome outcome;
    const char* log_line;
};

TEST(ClipboardProbe, OutcomesOfOneProbe) {
    // A failed call and an unreadable answer are told apart: the first gives failed, the second
    // malformed. A final URL that is missing or null makes the answer malformed even though its
    // verdict says resource, while a size of -1 does not.
    const OutcomeRow rows[] = {
        {"resource", json::parse(R"(["resource","","","",0])"), ProbeOutcome::submitted, nullptr},
        {"resource of a negative size", json::parse(R"(["resource","","","",-1])"), ProbeOutcome::submitted, nullptr},
        {"not a resource", json::parse(R"(["notResource","","","",0])"), ProbeOutcome::dropped, nullptr},
        {"rpc error", Err(rpc_error(protocol::RpcErrorCode::unsupported)), ProbeOutcome::failed,
         "clipboard link probe failed"},
        {"final url missing", json::parse(R"({"verdict":"resource"})"), ProbeOutcome::malformed,
         "clipboard link probe result malformed"},
        {"unknown verdict name", json::parse(R"(["maybe","","","",0])"), ProbeOutcome::malformed,
         "clipboard link probe result malformed"},
        {"null final url", json::parse(R"({"verdict":"resource","finalUrl":null,"fileName":"","mime":"","totalBytes":0})"),
         ProbeOutcome::malformed, "clipboard link probe result malformed"},
    };
    auto runtime = testing::make_runtime();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture capture;
        auto dispatch = std::make_shared<FakeLocalDispatch>();
        dispatch->probe_answer = row.answer;
        auto limiter = std::make_shared<async::Semaphore>(kProbePermits);
        async::ManualClock clock;
        auto extensions = std::make_shared<const classify::ExtensionSet>();
        auto recent = std::make_shared<RecentLinks>(clock);
        // The link is claimed first, as the watch does before it hands a link to a probe; the
        // claim further down then shows how the probe settled it.
        ASSERT_TRUE(recent->claim("https://a.example/download/1"));
        const auto outcome = testing::run(*runtime, probe_link("https://a.example/download/1", limiter, dispatch,
                                                               extensions, recent, clock));
        EXPECT_EQ(outcome, row.outcome);
        const auto calls = dispatch->calls_copy();
        // Guards calls[0] below, which would be out of range if the probe had made no call.
        ASSERT_GE(calls.size(), 1u);
        EXPECT_EQ(calls[0], (std::pair<std::string, std::string>("daemon.link.probe", R"({"url":"https://a.example/download/1"})")));
        if (row.outcome == ProbeOutcome::submitted) {
            // A submission takes three calls in this order: the probe, the list of pending
            // captures, then the submission itself, whose body is at index 2.
            ASSERT_EQ(calls.size(), 3u);
            EXPECT_EQ(calls[1].first, "agent.capture.list");
            EXPECT_EQ(calls[2].second, R"({"request":{"url":"https://a.example/download/1"},"silent":false})");
        } else {
            EXPECT_EQ(calls.size(), 1u);
        }
        // Queued, the link stays out of the watch; otherwise the next copy probes it again.
        EXPECT_EQ(recent->claim("https://a.example/download/1"), row.outcome != ProbeOutcome::submitted);
        if (row.log_line != nullptr) {
            EXPECT_TRUE(probe_logged(capture, row.log_line));
        }
        // The permit must come back on each of these outcomes. One kept after a failure would
        // leave later probes a single slot, and two would stop them for good.
        EXPECT_EQ(limiter->available(), kProbePermits);
    }
}

TEST(ClipboardProbe, AtMostTwoProbesInFlightInTheOrderAsked) {
    auto runtime = testing::make_runtime(4);
    auto dispatch = std::make_shared<FakeLocalDispatch>();
    dispatch->probe_answer = json::parse(R"(["notResource","","","",0])");
    // Keeps the probes that got a permit in flight until the test moves the engine clock.
    dispatch->engine_delay = 1s;
    auto limiter = std::make_shared<async::Semaphore>(kProbePermits);
    async::ManualClock clock;
    auto extensions = std::make_shared<const classify::ExtensionSet>();
    auto recent = std::make_shared<RecentLinks>(clock);
    std::vector<async::JoinHandle<ProbeOutcome>> probes;
    for (int i = 0; i < 5; ++i) {
        probes.push_back(async::spawn(runtime->executor(), probe_link("https://a.example/download/" + std::to_string(i),
                                                                      limiter, dispatch, extensions, recent, clock)));
        // Each probe asks for its permit before the next one starts.
        ASSERT_TRUE(testing::eventually([&] {
            // A probe that has asked is counted in one of two places: as a call if it got a
            // permit, or as a waiter. The first two give 1 + 0 and 2 + 0, the others 2 + 1, 2 + 2
            // and 2 + 3. Without this wait the runtime could start the probes in another order.
            return static_cast<int>(dispatch->calls_copy().size() + limiter->waiting()) == i + 1;
        }));
    }
    EXPECT_EQ(dispatch->calls_copy().size(), 2u);
    EXPECT_EQ(limiter->waiting(), 3u);
    // Each engine second ends the two probes in flight and lets the next two in.
    const std::pair<std::size_t, std::size_t> rounds[] = {{4, 2}, {5, 1}};
    // A call is recorded before its sleep begins, so two recorded calls do not mean two sleepers.
    // Moving the clock too early would leave the late one asleep for a further second.
    ASSERT_TRUE(testing::eventually([&] { return dispatch->engine_clock.sleepers() == 2; }));
    for (const auto& [calls, sleeping] : rounds) {
        dispatch->engine_clock.advance(1s);
        // Waits for the calls and the sleepers both, for the same reason as above. After the first
        // second probes 0 and 1 are done and 2 and 3 asleep, so 4 calls and 2 sleepers; after the
        // second, probe 4 is alone, so 5 and 1.
        ASSERT_TRUE(testing::eventually([&, calls = calls, sleeping = sleeping] {
            return dispatch->calls_copy().size() == calls && dispatch->engine_clock.sleepers() == sleeping;
        }));
    }
    // The third second ends probe 4, the last one, so that the joins below can return.
    dispatch->engine_clock.advance(1s);
    for (auto& probe : probes) {
        auto joined = probe.join_blocking();
        ASSERT_TRUE(joined.ok());
        EXPECT_EQ(joined.value(), ProbeOutcome::dropped);
    }
    // Exactly 2, not just at most 2: a limiter that let the probes through one by one would fail
    // here. No lock is needed, as all probes have been joined.
    EXPECT_EQ(dispatch->max_in_flight, 2);
    const auto calls = dispatch->calls_copy();
    ASSERT_EQ(calls.size(), 5u);
    // Permits went out in the order asked; the two let in by one release may call in either order.
    const auto probe_body = [](int i) { return R"({"url":"https://a.example/download/)" + std::to_string(i) + R"("})"; };
    // Sets, because the order within a round is open; the rounds themselves must follow the order
    // of asking.
    const std::set<std::string> rounds_seen[] = {{calls[0].second, calls[1].second},
                                                 {calls[2].second, calls[3].second},
                                                 {calls[4].second}};
    EXPECT_EQ(rounds_seen[0], (std::set<std::string>{probe_body(0), probe_body(1)}));
    EXPECT_EQ(rounds_seen[1], (std::set<std::string>{probe_body(2), probe_body(3)}));
    EXPECT_EQ(rounds_seen[2], (std::set<std::string>{probe_body(4)}));
}

TEST(ClipboardProbe, AnswerAfterSixSecondsIsATimeOut) {
    auto runtime = testing::make_runtime();
    auto dispatch = std::make_shared<FakeLocalDispatch>();
    dispatch->probe_answer = json::parse(R"(["resource","","","",0])");
    // One second longer than the limit, on a clock that stands still until the probe has ended, so
    // the answer cannot come first.
    dispatch->engine_delay = 7s;
    auto limiter = std::make_shared<async::Semaphore>(kProbePermits);
    async::ManualClock clock;
    auto extensions = std::make_shared<const classify::ExtensionSet>();
    auto recent = std::make_shared<RecentLinks>(clock);
    log::ScopedCapture capture;
    auto probe = async::spawn(runtime->executor(),
                              probe_link("https://a.example/download/1", limiter, dispatch, extensions, recent, clock));
    // Waits until the time limit is asleep on the clock and the probe has been sent. If the clock
    // moved before the sleep began, the six seconds would count from a later start and the probe
    // would not end below.
    ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == 1 && dispatch->calls_copy().size() == 1; }));
    clock.advance(6s - 1ms);
    EXPECT_FALSE(probe.is_finished());
    // Brings the clock from 5.999 s to exactly 6 s, where the limit already counts as reached.
    clock.advance(1ms);
    auto joined = probe.join_blocking();
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(joined.value(), ProbeOutcome::timed_out);
    EXPECT_TRUE(probe_logged(capture, "clipboard link probe timed out"));
    // The permit is free again although the engine has not answered, so a silent engine does not
    // use up the limiter.
    EXPECT_EQ(limiter->available(), kProbePermits);
    // The late answer changes nothing: no submission follows.
    dispatch->engine_clock.advance(7s);
    EXPECT_EQ(dispatch->calls_copy().size(), 1u);
}

TEST(ClipboardProbe, ClosedLimiterDropsTheLink) {
    auto runtime = testing::make_runtime();
    auto dispatch = std::make_shared<FakeLocalDispatch>();
    auto limiter = std::make_shared<async::Semaphore>(kProbePermits);
    // Closed before the probe asks, so its request for a permit fails at once instead of waiting.
    limiter->close();
    async::ManualClock clock;
    log::ScopedCapture capture;
    const auto outcome = testing::run(*runtime, probe_link("https://a.example/download/1", limiter, dispatch,
                                                           std::make_shared<const classify::ExtensionSet>(),
                                                           std::make_shared<RecentLinks>(clock), clock));
    EXPECT_EQ(outcome, ProbeOutcome::limiter_closed);
    EXPECT_TRUE(probe_logged(capture, "clipboard probe limiter closed", "error", "semaphore closed"));
    // The permit comes before the call, so without one the engine is not asked at all.
    EXPECT_TRUE(dispatch->calls_copy().empty());
}

}  // namespace
}  // namespace quorvale::agent::clipboard_watch
