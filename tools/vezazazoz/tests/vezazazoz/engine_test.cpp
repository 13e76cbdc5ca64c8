// engine_test.cpp: the in-memory engine: simulated transfers, their events, tables by pages,
// groups, configuration revisions and the migration exports, with time moved by hand.
#include "vezazazoz/engine.hpp"
#include "vezazazoz/methods.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "base/testing/temp_files.hpp"
#include "vezazazoz/daemon.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace quorvale::vezazazoz {
namespace {

using namespace std::chrono_literals;
namespace status = protocol::task_status;

// Drives an Engine from a single thread with a clock that moves only when a test says so. Tests
// adjust scenario_ first, then call engine(), which builds the engine and its event receiver;
// step() moves time and ticks, and drain() gives the events this caused.
class EngineTest : public ::testing::Test {
protected:
    EngineTest() {
        // Together with the default size of 1000 bytes this makes a transfer run at one byte per
        // millisecond, so the byte counts in the tests equal the milliseconds spent downloading.
        scenario_.transfer_time = 1000ms;
    }

    // Builds the engine on first use, so that a test can still change scenario_ before it. A later
    // change needs engine_.reset(), after which the next call builds a fresh engine with an empty
    // table and configuration revision 1.
    Engine& engine() {
        if (!engine_) {
            engine_ = std::make_unique<Engine>(clock_, scenario_,
                                               EngineOptions{.data_dir = folder_.path() / "data",
                                                             .save_dir = downloads(),
                                                             .default_size = 1000});
            // Subscribes right after the construction, before a test can act on the engine, so its
            // first event is already seen. A rebuilt engine replaces the receiver of the old one.
            events_.emplace(engine_->subscribe());
        }
        return *engine_;
    }

    // The params of every event frame sent since the last call.
    std::vector<json::object> drain() {
        // Takes what is already queued and does not wait. events_ is filled by engine(), so the
        // engine must have been built before the first call.
        std::vector<json::object> frames;
        for (auto next = events_->try_recv(); next; next = events_->try_recv()) {
            auto notification = json::parse(*next.value()).as_object();
            EXPECT_EQ(notification.at("method"), "service.event");
            frames.push_back(notification.at("params").as_object());
        }
        return frames;
    }

    // "taskChanged:5", "engine:taskProgress", ... for each frame.
    static std::vector<std::string> kinds(const std::vector<json::object>& frames) {
        // An event sits two levels down in a frame: the outer "event" names the service, the inner
        // one holds type and data. In the suffixes of taskChanged, 0 is pending, 5 preparing, 1
        // downloading, 3 completed and 4 failed.
        std::vector<std::string> out;
        for (const auto& frame : frames) {
            const auto& event = frame.at("event").as_object().at("event").as_object();
            std::string kind(event.at("type").as_string());
            const auto& data = event.at("data");
            if (kind == "engine") kind += ":" + std::string(data.at("type").as_string());
            if (kind == "taskChanged") kind += ":" + std::to_string(data.at("status").as_int64());
            out.push_back(kind);
        }
        return out;
    }

    // The clock moves first, then a single tick acts on the new time. However long `delta` is, it
    // is one tick, and this matters because a task needs one tick to prepare and another to start
    // downloading.
    void step(async::Clock::duration delta) {
        clock_.advance(delta);
        engine().tick();
    }

    // Creates the task through the engine itself, so its creation events are queued too; tests
    // that don't want them call drain() afterwards.
    std::string create(NewTask request) {
        auto created = engine().create_task(request);
        EXPECT_TRUE(created.ok());
        return std::string(created.value().at("taskId").as_string());
    }

    json::object task(const std::string& id) { return engine().get_task(id).value().as_object(); }

    // Finished transfers leave their files here.
    std::filesystem::path downloads() const { return folder_.path() / "downloads"; }

    // The order of the members matters at the end of a test: the receiver is destroyed first, then
    // the engine, and only then the scenario, the clock and the folder that the engine was given.
    test_files::TempDir folder_;
    async::ManualClock clock_;
    Scenario scenario_;
    std::unique_ptr<Engine> engine_;
    std::optional<async::BroadcastReceiver<EventText>> events_;
};

// Takes one task through its whole life tick by tick. Creation queues it, the first tick prepares
// it, the second learns name and size and starts the transfer, the later ones move bytes.
TEST_F(EngineTest, ACreatedTaskRunsToCompletionAndReportsEachStep) {
    const auto id = create({.url = "https://example.com/files/disk.iso"});
    auto created = drain();
    EXPECT_EQ(kinds(created), (std::vector<std::string>{"taskChanged:0", "engine:queueOrderChanged"}));
    // A reference into `created`, which is why the frames are kept in a variable and not read from
    // a temporary.
    const auto& added = created[1].at("event").at("event").at("data").at("added").as_array();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].at("taskId"), json::value(id));

    step(250ms);
    EXPECT_EQ(kinds(drain()), (std::vector<std::string>{"taskChanged:5"}));
    step(250ms);
    auto probed = drain();
    EXPECT_EQ(kinds(probed), (std::vector<std::string>{"engine:taskMetaProbed", "taskChanged:1"}));
    // The size was not known at creation. The default of 1000 bytes and the name from the URL's
    // last part are announced by this probe, ahead of the change to downloading.
    EXPECT_EQ(probed[0].at("event").at("event").at("data").at("totalBytes"), 1000);
    EXPECT_EQ(probed[0].at("event").at("event").at("data").at("fileName"), "disk.iso");

    step(500ms);
    auto halfway = drain();
    ASSERT_EQ(kinds(halfway), (std::vector<std::string>{"engine:taskProgress"}));
    // 500 of the 1000 ms have passed, so half of the 1000 bytes are there. The speed is per
    // second: 1000 bytes in 1000 ms.
    EXPECT_EQ(halfway[0].at("event").at("event").at("data").at("downloadedBytes"), 500);
    EXPECT_EQ(halfway[0].at("event").at("event").at("data").at("speed"), 1000);

    step(500ms);
    auto done = drain();
    // The order is part of the contract: the last progress shows all bytes before the status says
    // completed, then the task leaves the queue, and the notice comes at the end.
    ASSERT_EQ(kinds(done), (std::vector<std::string>{"engine:taskProgress", "taskChanged:3", "engine:queueOrderChanged",
                                                     "taskNotice"}));
    EXPECT_EQ(done[0].at("event").at("event").at("data").at("downloadedBytes"), 1000);
    EXPECT_EQ(done[2].at("event").at("event").at("data").at("removed"), json::array{json::value(id)});
    // The notice a real engine sends for a finished task.
    const auto& notice = done[3].at("event").at("event").at("data");
    EXPECT_EQ(notice.at("event"), "task.completed");
    EXPECT_EQ(notice.at("task").at("id"), json::value(id));
    EXPECT_EQ(notice.at("task").at("status"), status::kCompleted);
    EXPECT_EQ(notice.at("task").at("saveDir"), json::value(downloads().string()));
    EXPECT_FALSE(notice.at("deliveryId").as_string().empty());

    const auto record = task(id);
    EXPECT_EQ(record.at("status"), status::kCompleted);
    EXPECT_EQ(record.at("downloadedBytes"), 1000);
    EXPECT_EQ(record.at("saveDir"), json::value(downloads().string()));
    EXPECT_FALSE(record.at("completedAt").as_string().empty());

    step(1s);
    EXPECT_TRUE(drain().empty());  // a finished task stays quiet
}

TEST_F(EngineTest, WithLoadReportsEachChangeOfTheCountsIsSent) {
    scenario_.report_load = true;
    (void)create({.url = "https://example.com/files/a.iso"});
    // Picks the load reports out of the other events, as pairs of active and pending tasks in the
    // order they were sent.
    const auto load_of = [](const std::vector<json::object>& frames) {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (const auto& frame : frames) {
            const auto& event = frame.at("event").at("event");
            if (event.at("type") != "runtimeStatsChanged") continue;
            out.emplace_back(event.at("data").at("activeTasks").as_int64(), event.at("data").at("pendingTasks").as_int64());
        }
        return out;
    };
    // A new task waits for its first tick, so it is pending and nothing is active.
    EXPECT_EQ(load_of(drain()), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}}));
    step(250ms);
    step(250ms);
    EXPECT_EQ(load_of(drain()), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 0}}))
        << "preparing and downloading both count as active: one report";
    step(1s);
    // A finished task counts as neither active nor pending.
    EXPECT_EQ(load_of(drain()), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));
}

TEST_F(EngineTest, AStallingTransferReportsEachStallAndRunsOn) {
    // Each stall is a change to status 2 and one back to 1, so two stalls give four status events
    // in a tick, followed by the usual progress.
    scenario_.stalls_per_tick = 2;
    const auto id = create({.url = "https://example.com/files/a.iso"});
    step(250ms);
    step(250ms);
    (void)drain();
    step(250ms);
    EXPECT_EQ(kinds(drain()), (std::vector<std::string>{"taskChanged:2", "taskChanged:1", "taskChanged:2",
                                                        "taskChanged:1", "engine:taskProgress"}));
    EXPECT_EQ(task(id).at("status"), status::kDownloading);
    // 250 ms have already gone by in the transfer; one more second takes it past its 1000 ms even
    // though each tick stalled it.
    step(1s);
    EXPECT_EQ(task(id).at("status"), status::kCompleted) << "the stalls cost the transfer no time";
}

TEST_F(EngineTest, ProgressRoundsRepeatEachRunningTransfersReportWithinOneTick) {
    scenario_.progress_rounds = 3;
    const auto a = create({.url = "https://example.com/files/a.iso"});
    const auto b = create({.url = "https://example.com/files/b.iso"});
    step(250ms);
    step(250ms);
    (void)drain();
    step(250ms);
    const auto frames = drain();
    // Two running transfers with three rounds each give six reports from one tick.
    EXPECT_EQ(kinds(frames), std::vector<std::string>(6, "engine:taskProgress"));
    // Each task's rounds carry the same figures, in the table's order: a three times, then b.
    std::vector<std::string> ids;
    for (const auto& frame : frames) {
        const auto& data = frame.at("event").at("event").at("data");
        ids.emplace_back(data.at("taskId").as_string());
        EXPECT_EQ(data.at("downloadedBytes"), 250);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{a, a, a, b, b, b}));
    // 250 and 750 ms complete both transfers in the same tick. The events come task by task: all
    // four of the first one, then all four of the second.
    step(750ms);
    EXPECT_EQ(kinds(drain()), (std::vector<std::string>{"engine:taskProgress", "taskChanged:3", "engine:queueOrderChanged",
                                                        "taskNotice", "engine:taskProgress", "taskChanged:3",
                                                        "engine:queueOrderChanged", "taskNotice"}))
        << "a finishing transfer reports its last progress once";
}

// A rate of reports is offered through the tick interval: each tick reports a transfer once, one
// interval after its previous report, and a late tick neither shifts the cadence nor is made up by
// a second tick at once.
TEST_F(EngineTest, TheTickerReportsEachTransferOnceAnIntervalOnAFixedCadence) {
    (void)create({.url = "https://example.com/files/a.iso"});
    // The ticker runs on the runtime's worker thread while the test moves the clock from its own.
    // The waits below keep the two apart.
    auto runtime = async::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
    ASSERT_TRUE(runtime.ok()) << runtime.error().display();
    async::ShutdownToken shutdown;
    const auto start = clock_.now();
    auto ticker = async::spawn((*runtime)->executor(), tick_until_stopped(engine(), clock_, 125ms, shutdown));
    // True once the ticker sleeps until `deadline`: the tick before that sleep has run.
    const auto asleep_until = [&](async::Clock::time_point deadline) {
        for (int i = 0; i < 5000; ++i) {
            if (clock_.next_deadline() == deadline) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    // The ticker must be asleep before the clock is first moved. Otherwise it could take its
    // starting time from a clock that has already advanced, and the later deadlines would not fit.
    ASSERT_TRUE(asleep_until(start + 125ms));
    // Two ticks start the transfer; it downloads from start + 250 ms, a byte a millisecond.
    clock_.advance(125ms);
    ASSERT_TRUE(asleep_until(start + 250ms));
    clock_.advance(125ms);
    ASSERT_TRUE(asleep_until(start + 375ms));
    (void)drain();

    // One move of the clock and what must follow: the deadline the ticker sets next and the bytes
    // reported by its single tick.
    struct Row {
        const char* name;
        std::chrono::milliseconds advance;
        std::chrono::milliseconds next_tick;  // from the start
        std::int64_t downloaded;
    };
    // Times count from the start, bytes from +250 ms. The clock goes to 375, so 125 bytes. Then to
    // 550, 50 ms past the slot at 500: 300 bytes, and 625 is still ahead and stays the next slot.
    // Then to 800, past both 625 and 750: one tick with 550 bytes, next at 800 + 125 = 925. Then
    // to 925: 675 bytes.
    const Row rows[] = {
        {"on time", 125ms, 500ms, 125},
        {"late by less than an interval: the next tick keeps its slot", 175ms, 625ms, 300},
        {"a slot missed: one tick, and the cadence starts again from it", 250ms, 925ms, 550},
        {"on time again", 125ms, 1050ms, 675},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clock_.advance(row.advance);
        ASSERT_TRUE(asleep_until(start + row.next_tick)) << "asleep until +"
                                                         << (clock_.next_deadline().value_or(start) - start).count();
        const auto frames = drain();
        // Exactly one report per move, also in the row where two slots went by.
        ASSERT_EQ(kinds(frames), std::vector<std::string>{"engine:taskProgress"});
        EXPECT_EQ(frames[0].at("event").at("event").at("data").at("downloadedBytes"), row.downloaded);
    }
    // Cancelling ends the ticker's loop and the join waits for it. Both must come before the
    // runtime and the engine go away, because the ticker uses them.
    shutdown.cancel();
    EXPECT_TRUE(ticker.join_blocking().ok());
    (*runtime)->shutdown();
}

TEST_F(EngineTest, EventsCarryOneEpochAndConsecutiveSequences) {
    const auto epoch = engine().epoch();
    (void)create({.url = "https://example.com/a"});
    (void)create({.url = "https://example.com/b"});
    step(250ms);
    auto frames = drain();
    // Each creation sends two events, and the first tick moves both tasks to preparing: 2 + 2 + 2
    // = 6.
    ASSERT_EQ(frames.size(), 6u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].at("epoch"), json::value(epoch));
        // Numbering starts at 1, and the first frame's `previous` is 0, the sequence of an engine
        // that has sent nothing.
        EXPECT_EQ(frames[i].at("sequence"), i + 1);
        EXPECT_EQ(frames[i].at("previous"), i);
        EXPECT_EQ(frames[i].at("event").at("service"), "daemon");
    }
    EXPECT_EQ(engine().sequence(), 6u);
    const auto snapshot = engine().snapshot();
    // The snapshot carries the number of the last event sent and does not use one up itself, so
    // the next event continues from it.
    EXPECT_EQ(snapshot.at("sequence"), 6);
    EXPECT_EQ(snapshot.at("epoch"), json::value(epoch));
}

// An address the engine cannot fetch fails the task as it is prepared: the error state with the
// reason, and the failure notice; nothing is left on disk.
TEST_F(EngineTest, AnAddressItCannotFetchFailsTheTask) {
    // Three kinds of failure. A proper address under a name that does not resolve, for which the
    // reserved .invalid ending is used. A text with no valid scheme, or a web scheme without "//"
    // and a host, is an invalid URL. A well-formed scheme that the engine does not fetch is
    // unsupported.
    const struct {
        std::string url;
        std::string error;
    } cases[] = {
        {"https://files.invalid/x.bin", "could not resolve host files.invalid"},
        {"notaurl", "invalid URL: notaurl"},
        {"file:///etc/passwd", "unsupported protocol: file"},
        {"gopher://a.example/x.bin", "unsupported protocol: gopher"},
        {"HTTPS:///x.bin", "invalid URL: HTTPS:///x.bin"},
        {"http:x.example/y", "invalid URL: http:x.example/y"},
        {"1http://a.example/x", "invalid URL: 1http://a.example/x"},
    };
    (void)engine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Clears what the case before left. The engine was built ahead of the loop because drain()
        // needs the receiver that engine() sets up.
        drain();
        const auto id = create({.url = c.url});
        step(250ms);
        step(250ms);
        auto frames = drain();
        // The task fails in its second tick, at the point where it would have started downloading.
        // It leaves the queue and sends a notice just as a completed one does.
        ASSERT_EQ(kinds(frames), (std::vector<std::string>{"taskChanged:0", "engine:queueOrderChanged", "taskChanged:5",
                                                           "taskChanged:4", "engine:queueOrderChanged", "taskNotice"}));
        EXPECT_EQ(frames[5].at("event").at("event").at("data").at("event"), "task.failed");
        EXPECT_EQ(frames[5].at("event").at("event").at("data").at("task").at("errorMessage"), json::value(c.error));
        const auto record = task(id);
        EXPECT_EQ(record.at("status"), status::kError);
        EXPECT_EQ(record.at("errorMessage"), json::value(c.error));
    }
    // What it fetches runs: the web and FTP with a host, and links that name their content.
    for (const std::string url : {"ftp://a.example/x.bin", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567",
                                  "torrent-file://x.torrent"}) {
        SCOPED_TRACE(url);
        const auto id = create({.url = url});
        step(250ms);
        step(250ms);
        // Two ticks bring these to downloading, the same number of ticks after which the cases
        // above had failed.
        EXPECT_EQ(task(id).at("status"), status::kDownloading);
    }

    // Resuming a failed task queues it again; it fails again the same way.
    const auto id = create({.url = "notaurl"});
    step(250ms);
    step(250ms);
    ASSERT_EQ(task(id).at("status"), status::kError);
    ASSERT_TRUE(engine().resume_task(id).ok());
    EXPECT_EQ(task(id).at("status"), status::kPending);
    // The member is gone, not empty, so its presence alone tells a failed task from others.
    EXPECT_FALSE(task(id).contains("errorMessage"));
}

// A save folder the finished file cannot go to fails the task instead of completing it without a
// file: a relative one, and one that cannot be made.
TEST_F(EngineTest, ASaveFolderItCannotWriteFailsTheTask) {
    // A plain file where a folder is needed: making "sub" below it fails with "Not a directory",
    // whatever rights the test runs with.
    const std::filesystem::path blocked = folder_.path() / "a-file";
    std::ofstream(blocked) << "in the way";
    const struct {
        std::string save_dir;
        std::string error;
    } cases[] = {
        {"Downloads", "the save folder is not an absolute path: Downloads"},
        {(blocked / "sub").string(), "could not write " + (blocked / "sub" / "x.bin").string() + ": Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.save_dir);
        const auto id = create({.url = "https://example.com/x.bin", .save_dir = c.save_dir});
        drain();
        // Eight ticks of 250 ms are 2 s: two ticks to start, 1000 ms of transfer and some to
        // spare. The loop does not depend on the tick at which the failure shows.
        for (int i = 0; i < 8; ++i) step(250ms);
        const auto frames = drain();
        ASSERT_FALSE(frames.empty());
        // The notice is the last event of a task that ends, so looking at the final frame is
        // enough.
        EXPECT_EQ(frames.back().at("event").at("event").at("data").at("event"), "task.failed");
        const auto record = task(id);
        EXPECT_EQ(record.at("status"), status::kError);
        EXPECT_EQ(record.at("errorMessage"), json::value(c.error));
    }
    // A relative folder would have been made below the directory the test runs in, so that place
    // is checked too.
    EXPECT_FALSE(std::filesystem::exists("Downloads"));
}

// The agent's demo download is named and sized as its route serves it, unless the creator says
// otherwise; the same address without the agent's word is any other file.
TEST_F(EngineTest, TheDemoDownloadHasTheNameAndSizeItsRouteServes) {
    const std::string demo = "http://127.0.0.1:17800/demo/file";
    // Built by hand because engine() does not set demo_url. Since engine_ is then filled, engine()
    // returns this one and does not subscribe, so the receiver has to be set up here as well.
    engine_ = std::make_unique<Engine>(clock_, scenario_,
                                       EngineOptions{.data_dir = folder_.path() / "data", .save_dir = downloads(),
                                                     .default_size = 1000, .demo_url = demo});
    events_.emplace(engine_->subscribe());
    const auto id = create({.url = demo});
    EXPECT_EQ(task(id).at("fileName"), "Quorvale-Demo.bin");
    // 64 MiB: 64 × 1024 × 1024 = 67,108,864. Name and size are known at creation, before any tick
    // has probed the address.
    EXPECT_EQ(task(id).at("totalBytes"), 67'108'864);
    // The transfer time does not grow with the size, so the usual 2 s of ticks are enough for the
    // large file as well.
    for (int i = 0; i < 8; ++i) step(250ms);
    ASSERT_EQ(task(id).at("status"), status::kCompleted);
    EXPECT_EQ(std::filesystem::file_size(downloads() / "Quorvale-Demo.bin"), 67'108'864u);
    // A name or size given by the creator wins over the known values of the demo address.
    const auto named = create({.url = demo, .file_name = "mine.bin", .size_hint = 5});
    EXPECT_EQ(task(named).at("fileName"), "mine.bin");
    EXPECT_EQ(task(named).at("totalBytes"), 5);
    // Another port makes it a different address, so the name comes from the last part of the path.
    const auto other = create({.url = "http://127.0.0.1:17801/demo/file"});
    EXPECT_EQ(task(other).at("fileName"), "file");
}

TEST_F(EngineTest, APausedTransferResumesFromItsBytes) {
    const auto id = create({.url = "https://example.com/big"});
    step(250ms);
    step(250ms);
    // The first two ticks only start the transfer; these 400 ms are the first that move bytes.
    step(400ms);
    ASSERT_EQ(task(id).at("downloadedBytes"), 400);
    ASSERT_TRUE(engine().pause_task(id).ok());
    EXPECT_EQ(task(id).at("status"), status::kPaused);
    // A long pause must not be counted as transfer time when the task goes on.
    step(5s);
    EXPECT_EQ(task(id).at("downloadedBytes"), 400);  // nothing moves while paused

    drain();
    ASSERT_TRUE(engine().resume_task(id).ok());
    // A resumed task is queued again and needs its two starting ticks like a new one. Its 400
    // bytes are kept, so 300 ms later it has 700, and the next 300 ms cover the remaining 300.
    step(250ms);
    step(250ms);
    step(300ms);
    EXPECT_EQ(task(id).at("downloadedBytes"), 700);
    step(300ms);
    EXPECT_EQ(task(id).at("status"), status::kCompleted);

    // The task exists but has finished, so the refusal is a conflict. An unknown id is not_found
    // and names the field instead.
    auto refused = engine().pause_task(id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().data->code, protocol::RpcErrorCode::conflict);
    auto not_found = engine().resume_task("no-such-task");
    ASSERT_FALSE(not_found.ok());
    EXPECT_EQ(not_found.error().data->code, protocol::RpcErrorCode::not_found);
    EXPECT_EQ(not_found.error().data->field, "taskId");
}

TEST_F(EngineTest, StartPausedAndPauseAllKeepTasksFromRunning) {
    const auto paused = create({.url = "https://example.com/a", .start_paused = true});
    const auto queued = create({.url = "https://example.com/b"});
    EXPECT_EQ(task(paused).at("status"), status::kPaused);
    (void)engine().pause_all();
    step(1s);
    // pause_all also reaches a task that was still waiting in the queue, so a whole second passes
    // without starting it.
    EXPECT_EQ(task(queued).at("status"), status::kPaused);
    (void)engine().resume_all();
    step(250ms);
    // resume_all makes no difference between a task created paused and one paused later; both
    // start with the next tick.
    EXPECT_EQ(task(paused).at("status"), status::kPreparing);
    EXPECT_EQ(task(queued).at("status"), status::kPreparing);
}

TEST_F(EngineTest, RunsNoMoreTasksAtOnceThanConfigured) {
    // A patch names the revision it is based on, and a new engine is at revision 1. Values are
    // passed as text, numbers included.
    ASSERT_TRUE(engine().patch_config(1, {{"max_concurrent_tasks", "1"}}).ok());
    const auto first = create({.url = "https://example.com/a"});
    const auto second = create({.url = "https://example.com/b"});
    step(250ms);
    EXPECT_EQ(task(first).at("status"), status::kPreparing);
    EXPECT_EQ(task(second).at("status"), status::kPending);
    step(250ms);
    // The first task has moved on from preparing to downloading and still occupies the single
    // slot.
    EXPECT_EQ(task(second).at("status"), status::kPending);
    step(1s);
    // The slot the first task frees goes to the second in the same tick.
    EXPECT_EQ(task(first).at("status"), status::kCompleted);
    EXPECT_EQ(task(second).at("status"), status::kPreparing);
}

TEST_F(EngineTest, TheScenarioTransferLimitCapsWhatTheConfigurationAsks) {
    struct Case {
        std::uint32_t limit;
        const char* asked;
        std::int64_t runs;
    };
    // The smaller of the two numbers applies: 2 of 5, 1024 of 2000, and 2000 under a limit of
    // 3000, where the configuration is the lower one.
    for (const auto& [limit, asked, runs] : {Case{2, "5", 2}, Case{1024, "2000", 1024}, Case{3000, "2000", 2000}}) {
        SCOPED_TRACE(std::string(asked) + " asked under a limit of " + std::to_string(limit));
        // A new engine is needed for the changed limit, and it also brings the revision back to 1,
        // which the patch below names.
        engine_.reset();
        scenario_.transfer_limit = limit;
        ASSERT_TRUE(engine().patch_config(1, {{"max_concurrent_tasks", asked}}).ok());
        // A copy, because the snapshot it is taken from is a temporary that is gone after this
        // statement.
        const auto queue = engine().snapshot().at("body").at("snapshot").at("queues").at(0);
        EXPECT_EQ(queue.at("maxConcurrent"), runs);
    }
    // The limit is what holds transfers back, not only what is reported.
    engine_.reset();
    scenario_.transfer_limit = 2;
    ASSERT_TRUE(engine().patch_config(1, {{"max_concurrent_tasks", "5"}}).ok());
    const std::vector<std::string> ids{create({.url = "https://example.com/a"}), create({.url = "https://example.com/b"}),
                                       create({.url = "https://example.com/c"})};
    step(250ms);
    EXPECT_EQ(task(ids[0]).at("status"), status::kPreparing);
    EXPECT_EQ(task(ids[1]).at("status"), status::kPreparing);
    // The third task waits although the configuration alone would have allowed five.
    EXPECT_EQ(task(ids[2]).at("status"), status::kPending);
}

TEST_F(EngineTest, AReceiverLagsOnlyPastTheScenarioEventCapacity) {
    // Each new task sends its creation and a change of the queue order: six frames unread.
    for (const std::size_t capacity : {std::size_t{4}, std::size_t{6}, std::size_t{8192}}) {
        SCOPED_TRACE(capacity);
        // The next call of engine() builds an engine with the new capacity and subscribes a new
        // receiver to it.
        engine_.reset();
        scenario_.event_capacity = capacity;
        for (const char* url : {"https://example.com/a", "https://example.com/b", "https://example.com/c"}) {
            create({.url = url});
        }
        // With room for 4 of the 6 frames the first read reports the 2 that were lost. With room
        // for exactly 6 nothing is lost: this read takes one frame and drain() the other five.
        auto first = events_->try_recv();
        if (capacity < 6) {
            ASSERT_FALSE(first.ok());
            EXPECT_EQ(first.error().kind, async::ChannelErrc::lagged);
            EXPECT_EQ(first.error().missed, 6 - capacity);
        } else {
            EXPECT_TRUE(first.ok());
            EXPECT_EQ(drain().size(), 5u);
        }
    }
}

TEST_F(EngineTest, DeletingATaskAnnouncesItAndForgetsIt) {
    const auto id = create({.url = "https://example.com/a"});
    drain();
    ASSERT_TRUE(engine().delete_task(id, true).ok());
    auto frames = drain();
    // The deletion is announced before the changed queue order. Afterwards the task can neither be
    // fetched nor listed.
    EXPECT_EQ(kinds(frames), (std::vector<std::string>{"taskDeleted", "engine:queueOrderChanged"}));
    EXPECT_EQ(frames[0].at("event").at("event").at("data").at("taskId"), json::value(id));
    EXPECT_FALSE(engine().get_task(id).ok());
    EXPECT_TRUE(engine().list_tasks().as_array().empty());
}

TEST_F(EngineTest, ADeletedRunningTaskLeavesTheTickAndFreesItsSlot) {
    // With a single slot, the second task can start only if the deletion of the first really frees
    // it.
    ASSERT_TRUE(engine().patch_config(1, {{"max_concurrent_tasks", "1"}}).ok());
    const auto first = create({.url = "https://example.com/a"});
    const auto second = create({.url = "https://example.com/b"});
    step(250ms);
    step(250ms);
    ASSERT_EQ(task(first).at("status"), status::kDownloading);
    ASSERT_TRUE(engine().delete_task(first, true).ok());
    // The slot is filled by the next tick; deleting does not start another task by itself.
    step(250ms);
    EXPECT_EQ(task(second).at("status"), status::kPreparing);
    step(250ms);
    // Two seconds are more than the 1000 ms of the transfer, so the second task finishes within
    // this one tick.
    step(2s);
    EXPECT_EQ(task(second).at("status"), status::kCompleted);
    // A finished or paused task is not moved on again.
    drain();
    step(1s);
    EXPECT_TRUE(drain().empty());
}

TEST_F(EngineTest, CreatingATaskInAnUnknownQueueIsRefused) {
    auto refused = engine().create_task({.url = "https://example.com/a", .queue_id = "nightly"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().data->code, protocol::RpcErrorCode::not_found);
    EXPECT_EQ(refused.error().data->field, "queueId");
    // A refused creation leaves no trace: no event is sent for it.
    EXPECT_TRUE(drain().empty());
}

// Reads every page of a section with `limit` rows per page; the rows' task ids in order.
std::vector<std::string> read_all_pages(Engine& engine, protocol::TableSection section, std::uint32_t limit,
                                        std::size_t& pages) {
    // Follows the cursors from the first page to the last, parsing each page through its record.
    // `pages` is set anew on each call, so one variable serves several reads.
    std::vector<std::string> ids;
    std::optional<std::string> cursor;
    pages = 0;
    do {
        auto page = engine.task_page({.section = section, .cursor = cursor, .limit = limit});
        EXPECT_TRUE(page.ok());
        auto read = protocol::TablePage::from_value(page.value());
        EXPECT_TRUE(read.ok());
        ++pages;
        for (const auto& row : read->tasks) ids.push_back(row.task_id);
        for (const auto& row : read->queue) ids.push_back(row.task_id);
        if (read->next_cursor) {
            // A cursor equal to the one just sent would mean that the reading does not advance.
            // The cap of 100 pages ends the loop in that case.
            EXPECT_NE(read->next_cursor, cursor);
        }
        cursor = read->next_cursor;
    } while (cursor && pages < 100);
    return ids;
}

TEST_F(EngineTest, TablesComeInPagesThatFollowTheirCursors) {
    std::vector<std::string> created;
    for (int i = 0; i < 5; ++i) created.push_back(create({.url = "https://example.com/" + std::to_string(i)}));

    std::size_t pages = 0;
    EXPECT_EQ(read_all_pages(engine(), protocol::TableSection::tasks, 2, pages), created);
    // Five rows at two per page come as 2, 2 and 1.
    EXPECT_EQ(pages, 3u);
    EXPECT_EQ(read_all_pages(engine(), protocol::TableSection::queue, 2, pages), created);
    EXPECT_EQ(pages, 3u);
    EXPECT_EQ(read_all_pages(engine(), protocol::TableSection::tasks, 0, pages), created);  // 0: the daemon's size
    EXPECT_EQ(pages, 1u);

    // A task that leaves the queue order leaves the queue table too, but stays in the task table.
    ASSERT_TRUE(engine().delete_task(created[1], false).ok());
    auto snapshot = engine().snapshot().at("body").at("snapshot").as_object();
    EXPECT_EQ(snapshot.at("taskTotal"), 4);
    EXPECT_EQ(snapshot.at("queueTotal"), 4);
    // The snapshot gives the totals but no rows; the rows come through the pages.
    EXPECT_TRUE(snapshot.at("tasks").as_array().empty());

    auto page = protocol::TablePage::from_value(engine().task_page({.section = protocol::TableSection::queue}).value());
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->total, 4u);
    // The tasks were numbered 1 to 5 and the second one was deleted. The others keep their
    // numbers, so the row after 1 is 3. Cursors rely on this, since they name a position by such a
    // number.
    EXPECT_EQ(page->queue.front().order, 1);
    EXPECT_EQ(page->queue[1].order, 3);
}

// Deletions between pages, the row a cursor names among them: every row still there when its page
// is read comes exactly once, in order, and a deleted row not yet read never comes.
TEST_F(EngineTest, PagingGoesOnPastRowsDeletedBetweenPages) {
    for (const auto section : {protocol::TableSection::tasks, protocol::TableSection::queue}) {
        SCOPED_TRACE(section == protocol::TableSection::tasks ? "tasks" : "queue");
        // Each section starts with a new engine, so the ids and numbers are not affected by the
        // deletions of the other round.
        events_.reset();
        engine_.reset();
        std::vector<std::string> created;
        for (int i = 0; i < 9; ++i) created.push_back(create({.url = "https://example.com/" + std::to_string(i)}));

        std::vector<std::string> seen;
        std::optional<std::string> cursor;
        std::size_t pages = 0;
        // With two rows per page: the first gives 0 and 1, then 1, 2 and 6 are deleted; the second
        // gives 3 and 4, then 4 is deleted; the third gives 5 and 7, the fourth 8.
        do {
            auto page = protocol::TablePage::from_value(
                engine().task_page({.section = section, .cursor = cursor, .limit = 2}).value());
            ASSERT_TRUE(page.ok());
            for (const auto& row : page->tasks) seen.push_back(row.task_id);
            for (const auto& row : page->queue) seen.push_back(row.task_id);
            cursor = page->next_cursor;
            if (++pages == 1) {
                ASSERT_TRUE(engine().delete_task(created[1], false).ok());  // the row the cursor names
                ASSERT_TRUE(engine().delete_task(created[2], false).ok());  // the next row
                ASSERT_TRUE(engine().delete_task(created[6], false).ok());
            } else if (pages == 2) {
                ASSERT_TRUE(engine().delete_task(created[4], false).ok());  // the cursor's row again
                // Four of the nine are gone by now: 1, 2, 6 and 4.
                EXPECT_EQ(engine().snapshot().at("body").at("snapshot").at("queueTotal"), 5);
            }
        } while (cursor && pages < 20);

        // 1 and 4 are in the list because they were read before their deletion; 2 and 6 were
        // deleted before their page and are not.
        EXPECT_EQ(seen, (std::vector<std::string>{created[0], created[1], created[3], created[4], created[5],
                                                  created[7], created[8]}));
    }
}

TEST_F(EngineTest, ACursorItDidNotHandOutIsRefused) {
    for (const char* cursor : {"", "x5", "t", "t-1", "q5", "qx:id"}) {
        SCOPED_TRACE(cursor);
        // Chooses the table by the cursor's first letter, so a "q" cursor is refused for its form
        // and not merely for being sent to the wrong table.
        const auto section = cursor[0] == 'q' ? protocol::TableSection::queue : protocol::TableSection::tasks;
        auto page = engine().task_page({.section = section, .cursor = std::string(cursor)});
        ASSERT_FALSE(page.ok());
        EXPECT_EQ(page.error().data->code, protocol::RpcErrorCode::invalid_argument);
        EXPECT_EQ(page.error().data->field, "cursor");
    }
}

// The answer text written straight from the table is the one the page record gives, for either
// section, a first page, a page after a cursor, the last page and a page past the end, with rows
// whose texts need escapes; a refusal is the same refusal.
TEST_F(EngineTest, APageAnswerTextIsTheRecordsText) {
    // The quotes in the addresses must be escaped in JSON, which a writer that copies texts
    // straight from the table could get wrong.
    for (int i = 0; i < 5; ++i) create({.url = "https://example.com/\"quoted\"/" + std::to_string(i)});
    const protocol::RequestId id(std::int64_t{5});
    struct Row {
        const char* name;
        protocol::TablePageParams params;
    };
    // The task cursors name the last row already read: "t2" goes on with the third of the five
    // rows, "t4" leaves one, and "t5" leaves none, which is an empty page and not an error.
    const Row rows[] = {
        {"first tasks page", {.section = protocol::TableSection::tasks, .limit = 2}},
        {"tasks after a cursor", {.section = protocol::TableSection::tasks, .cursor = "t2", .limit = 2}},
        {"last tasks page", {.section = protocol::TableSection::tasks, .cursor = "t4"}},
        {"first queue page", {.section = protocol::TableSection::queue, .limit = 3}},
        {"whole queue", {.section = protocol::TableSection::queue}},
        {"past the end", {.section = protocol::TableSection::tasks, .cursor = "t5"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto page = engine().table_page(row.params);
        ASSERT_TRUE(page.ok());
        std::string expected;
        // The expected text is made the slow way, by building the page record and letting it write
        // itself. Comparing whole texts also covers the order of the members and the escapes.
        protocol::TablePageAnswer{.jsonrpc = "2.0", .id = id, .result = std::move(page).value()}.write_json(expected);
        auto text = engine().page_answer_text(row.params, id);
        ASSERT_TRUE(text.ok());
        // The answer may consist of several pieces; joined() puts them together for the
        // comparison.
        EXPECT_EQ(text.value().joined(), expected);
    }
    auto refused = engine().page_answer_text({.section = protocol::TableSection::tasks, .cursor = "x1"}, id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().data->field, "cursor");
}

// A page large enough to be written in two halves at once is still the record's text, its rows in
// order and the halves joined by one comma.
TEST_F(EngineTest, ALargePageWrittenInHalvesIsTheRecordsText) {
    // Lies just above the engine's own threshold, so the test keeps reaching the divided writing
    // if that constant changes.
    const std::size_t count = Engine::kRowsWrittenApart + 3;
    for (std::size_t i = 0; i < count; ++i) create({.url = "https://example.com/\"q\"/" + std::to_string(i), .start_paused = true});
    const protocol::RequestId id(std::int64_t{5});
    // The first limit takes the whole table, the second leaves one row and so has a next cursor.
    // One of the two counts is odd, so the case of unequal halves is covered too.
    for (const std::uint32_t limit : {static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(count - 1)}) {
        SCOPED_TRACE(limit);
        const protocol::TablePageParams params{.section = protocol::TableSection::tasks, .limit = limit};
        std::string expected;
        protocol::TablePageAnswer{.jsonrpc = "2.0", .id = id, .result = engine().table_page(params).value()}
            .write_json(expected);
        auto text = engine().page_answer_text(params, id);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(text.value().joined(), expected);
    }
}

// The page after each answer is written ahead of its request; it answers only while the tables are
// as they were. After a deletion, and while a transfer moves its row without an event, the answer
// is the table's as it is when asked.
TEST_F(EngineTest, APageWrittenAheadAnswersOnlyWhileTheTablesStayAsTheyWere) {
    scenario_.progress_rounds = 0;  // a downloading row then moves without an event
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(create({.url = "https://example.com/" + std::to_string(i), .start_paused = true}));
    const protocol::RequestId id(std::int64_t{5});
    // A page of a single row after the given cursor, so each call concerns exactly one known task.
    const auto page = [](std::optional<std::string> cursor) {
        return protocol::TablePageParams{.section = protocol::TableSection::tasks, .cursor = std::move(cursor), .limit = 1};
    };
    // Asks for the answer first and builds the reference from the table afterwards, with nothing
    // changed in between, so both describe the same state.
    const auto expect_the_tables_answer = [&](const protocol::TablePageParams& params) {
        auto text = engine().page_answer_text(params, id);
        ASSERT_TRUE(text.ok());
        std::string expected;
        protocol::TablePageAnswer{.jsonrpc = "2.0", .id = id, .result = engine().table_page(params).value()}
            .write_json(expected);
        EXPECT_EQ(text.value().joined(), expected);
    };

    // A snapshot has the first page of the daemon's own size written ahead.
    (void)engine().snapshot();
    expect_the_tables_answer(
        protocol::TablePageParams{.section = protocol::TableSection::tasks, .cursor = std::nullopt, .limit = std::nullopt});
    expect_the_tables_answer(page(std::nullopt));
    expect_the_tables_answer(page("t1"));  // written ahead, nothing changed since
    // ids[2] has number 3 and is the row that would follow "t2". The answer to "t1" may have had
    // that page written already, so the page must now show ids[3] instead.
    ASSERT_TRUE(engine().delete_task(ids[2], false).ok());
    {
        auto text = engine().page_answer_text(page("t2"), id);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(text.value().joined().find(ids[2]), std::string::npos);
        EXPECT_NE(text.value().joined().find(ids[3]), std::string::npos);
    }

    ASSERT_TRUE(engine().resume_task(ids[4]).ok());
    // Two short ticks are enough to get the task downloading, as the start depends on the number
    // of ticks and not on their length.
    step(100ms);
    step(100ms);
    ASSERT_EQ(task(ids[4]).at("status"), status::kDownloading);
    // This answers with ids[3], number 4, and so the page after "t4", the one with the running
    // task, is the next to be prepared.
    expect_the_tables_answer(page("t3"));
    // Moves the row of ids[4] without sending an event, so a prepared page cannot be recognised as
    // outdated by the event sequence alone.
    step(300ms);
    const auto moved = task(ids[4]).at("downloadedBytes").to_number<std::int64_t>();
    // Must be above zero, or a page written before the transfer moved would contain the same
    // figure.
    ASSERT_GT(moved, 0);
    auto text = engine().page_answer_text(page("t4"), id);
    ASSERT_TRUE(text.ok());
    const auto joined = text.value().joined();
    EXPECT_NE(joined.find(R"("downloadedBytes":)" + std::to_string(moved)), std::string::npos) << joined;
}

// A table read a second time while nothing changed gives the same texts; once a task changes,
// every page is the table's as it is then, the pages before the changed row included.
TEST_F(EngineTest, ATableReadAgainIsTheTableAsItIsThen) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(create({.url = "https://example.com/" + std::to_string(i), .start_paused = true}));
    const protocol::RequestId id(std::int64_t{5});
    // Reads the table one row at a time, compares each answer with the text of the record, and
    // returns the texts so that whole readings can be compared with one another.
    const auto read_table = [&] {
        std::vector<std::string> texts;
        std::optional<std::string> cursor;
        do {
            const protocol::TablePageParams params{.section = protocol::TableSection::tasks, .cursor = cursor, .limit = 1};
            auto text = engine().page_answer_text(params, id);
            EXPECT_TRUE(text.ok());
            if (!text.ok()) break;
            std::string expected;
            auto page = engine().table_page(params).value();
            protocol::TablePageAnswer{.jsonrpc = "2.0", .id = id, .result = page}.write_json(expected);
            EXPECT_EQ(text.value().joined(), expected);
            texts.push_back(text.value().joined());
            // The cursor is taken from the record, because the answer itself is only text here.
            cursor = page.next_cursor;
        } while (cursor);
        return texts;
    };
    (void)engine().snapshot();
    const auto first = read_table();
    ASSERT_EQ(first.size(), 4u);
    // Nothing changed between the two readings, so even the texts are equal, including the
    // sequence they carry.
    EXPECT_EQ(read_table(), first);
    // Deletes the last row on purpose: the first page does not show it, but its text must change
    // nevertheless.
    ASSERT_TRUE(engine().delete_task(ids[3], false).ok());
    const auto after_delete = read_table();
    ASSERT_EQ(after_delete.size(), 3u);
    EXPECT_NE(after_delete[0], first[0]) << "the page's total and sequence moved on";
    // The resumed task is the one on the first page, so that page now differs in its row as well
    // as in its sequence.
    ASSERT_TRUE(engine().resume_task(ids[0]).ok());
    step(100ms);
    step(100ms);
    const auto after_resume = read_table();
    EXPECT_NE(after_resume[0], after_delete[0]);
}

TEST_F(EngineTest, ConfigurationChangesOnlyFromItsCurrentRevision) {
    const auto before = engine().config();
    EXPECT_EQ(before.at("revision"), 1);
    EXPECT_EQ(before.at("values").at("default_save_dir"), json::value(downloads().string()));

    // The current revision is 1, so a patch based on 0 comes from a reader with an old copy. It is
    // refused, the error gives the current revision to start over from, and no event is sent.
    auto stale = engine().patch_config(0, {{"bt_enabled", "false"}});
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().code, protocol::kDomainErrorCode);
    EXPECT_EQ(stale.error().data->code, protocol::RpcErrorCode::conflict);
    EXPECT_EQ(stale.error().data->revision, 1u);
    EXPECT_TRUE(drain().empty());

    auto patched = engine().patch_config(1, {{"bt_enabled", "false"}});
    ASSERT_TRUE(patched.ok());
    // An accepted patch raises the revision by one, so a second patch based on 1 would now be
    // refused.
    EXPECT_EQ(patched.value().at("revision"), 2);
    EXPECT_EQ(patched.value().at("values").at("bt_enabled"), "false");
    auto frames = drain();
    ASSERT_EQ(kinds(frames), (std::vector<std::string>{"configChanged"}));
    // The answer, the event and the snapshot all carry the same complete configuration, so a
    // client can replace its copy from any of them.
    EXPECT_EQ(frames[0].at("event").at("event").at("data"), patched.value());
    EXPECT_EQ(engine().snapshot().at("body").at("snapshot").at("config"), patched.value());
}

TEST_F(EngineTest, AGroupCreatesItsTasksAndGoesWithThem) {
    // A group without items would have no tasks, and the error names the field that was left
    // empty.
    auto refused = engine().create_group({.source_url = "https://example.com/album"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().data->field, "items");

    // An item gives a name, a path inside the group's folder and a size. The folder part of the
    // path is kept: "cd1/one.mp3" is saved in "/music/cd1", while "two.mp3" goes to "/music"
    // itself.
    auto created = engine().create_group({.source_url = "https://example.com/album",
                                          .name = "Album",
                                          .save_dir = "/music",
                                          .items = {{"one.mp3", "cd1/one.mp3", 10}, {"two.mp3", "two.mp3", 0}}});
    ASSERT_TRUE(created.ok());
    const std::string group_id(created.value().at("groupId").as_string());
    auto frames = drain();
    // The group is announced before its tasks, so their groupId already means something to a
    // client. Both tasks share a single change of the queue order.
    EXPECT_EQ(kinds(frames), (std::vector<std::string>{"groupsChanged", "taskChanged:0", "taskChanged:0",
                                                       "engine:queueOrderChanged"}));
    const auto& group = frames[0].at("event").at("event").at("data").as_array().at(0);
    EXPECT_EQ(group.at("groupId"), json::value(group_id));
    EXPECT_EQ(group.at("name"), "Album");
    EXPECT_EQ(group.at("saveDir"), "/music");
    const auto& first = frames[1].at("event").at("event").at("data");
    EXPECT_EQ(first.at("groupId"), json::value(group_id));
    EXPECT_EQ(first.at("saveDir"), "/music/cd1");
    EXPECT_EQ(first.at("totalBytes"), 10);
    EXPECT_EQ(frames[2].at("event").at("event").at("data").at("saveDir"), "/music");

    ASSERT_TRUE(engine().pause_group(group_id).ok());
    const auto tasks = engine().list_tasks();
    for (const auto& row : tasks.as_array()) EXPECT_EQ(row.at("status"), status::kPaused);
    drain();

    ASSERT_TRUE(engine().delete_group(group_id, false).ok());
    auto deleted = drain();
    // The two deletions are reported in one event with both ids, in contrast to the taskDeleted of
    // a single task.
    EXPECT_EQ(kinds(deleted), (std::vector<std::string>{"tasksDeleted", "engine:queueOrderChanged", "groupsChanged"}));
    EXPECT_EQ(deleted[0].at("event").at("event").at("data").at("taskIds").as_array().size(), 2u);
    // groupsChanged carries the full list of groups, so an empty list says that the last one is
    // gone.
    EXPECT_TRUE(deleted[2].at("event").at("event").at("data").as_array().empty());
    EXPECT_TRUE(engine().list_tasks().as_array().empty());
    EXPECT_EQ(engine().delete_group(group_id, false).error().data->code, protocol::RpcErrorCode::not_found);
}

TEST_F(EngineTest, MigrationExportsLastUntilAcknowledged) {
    // Without an export in the scenario there is nothing to hand over, and asking for it is
    // answered with not_found.
    EXPECT_EQ(engine().migration_export(MigrationKind::gateway).error().data->code, protocol::RpcErrorCode::not_found);

    scenario_.link_export = json::object{{"revision", 4}, {"identity", nullptr}, {"roster", json::array()}};
    // Drops the engine built by the check above, so that the next call makes one that has the
    // export.
    engine_.reset();
    EXPECT_EQ(engine().migration_export(MigrationKind::link).value().at("revision"), 4);
    // The acknowledgement must name the revision that was read. A wrong one changes nothing and is
    // told the right one, 4, so the export can still be acknowledged afterwards.
    auto wrong = engine().migration_ack(MigrationKind::link, 3);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().data->code, protocol::RpcErrorCode::conflict);
    EXPECT_EQ(wrong.error().data->revision, 4u);
    EXPECT_TRUE(engine().migration_ack(MigrationKind::link, 4).ok());
    EXPECT_EQ(engine().migration_export(MigrationKind::link).error().data->code, protocol::RpcErrorCode::not_found);
}

TEST_F(EngineTest, SiteLoginsAreListedWithoutTheirPasswords) {
    // The answer repeats site and user but leaves out the password, as the list does.
    EXPECT_EQ(engine().save_site_auth("example.com", "ann", "secret"), (json::object{{"site", "example.com"}, {"user", "ann"}}));
    (void)engine().save_site_auth("a.example", "bob", "pw");
    // Sorted by site and not by time: a.example was saved second and comes first.
    EXPECT_EQ(engine().list_site_auth(), (json::array{json::object{{"site", "a.example"}, {"user", "bob"}},
                                                      json::object{{"site", "example.com"}, {"user", "ann"}}}));
}

TEST_F(EngineTest, PluginsInstallFromUploadedPackagesAndAreManagedByIdentity) {
    // Goes through call_method as a request from a client would, so the names and the reading of
    // the parameters are tested too. The result becomes one line of text, either the JSON or
    // "error" with the message, so both outcomes can be compared in the same way.
    auto call = [&](std::string_view method, json::object params) {
        auto result = call_method(engine(), method, json::value(std::move(params)));
        return result.ok() ? json::serialize(result.value()) : "error " + result.error().message;
    };
    // For this engine a plugin package is a JSON object with the plugin's identity. The components
    // it lists as missing come back in the answer to the installation.
    const std::string blob = engine().store_blob(R"({"identity":"p.one","version":"1","missingComponents":["ffmpeg"]})");
    EXPECT_EQ(call("daemon.plugin.install", {{"blobId", blob}}), R"({"identity":"p.one","missingComponents":["ffmpeg"]})");
    EXPECT_EQ(call("daemon.plugin.install", {{"blobId", "nope"}}), "error no blob nope");
    // These are the first bytes of a zip archive. Storing them works, as a blob is not examined
    // when it is stored; the installation is what refuses them.
    const std::string not_json = engine().store_blob("PK\x03\x04");
    EXPECT_EQ(call("daemon.plugin.install", {{"blobId", not_json}}), "error invalid plugin package: not a JSON object");
    EXPECT_EQ(call("daemon.plugin.setEnabled", {{"identity", "p.one"}, {"enabled", false}}), "{}");
    EXPECT_EQ(call("daemon.plugin.updateSettings", {{"identity", "p.one"}, {"entries", {{"k", "v"}}}}), "{}");
    auto listed = call_method(engine(), "daemon.plugin.list", std::nullopt).value().as_array();
    ASSERT_EQ(listed.size(), 1u);
    // Reading the row through the record type shows that the list has the form a client expects,
    // and that both changes above, disabling and the new setting, were kept.
    auto plugin = protocol::PluginDto::from_value(listed[0]);
    ASSERT_TRUE(plugin.ok());
    EXPECT_EQ(plugin.value().identity, "p.one");
    EXPECT_FALSE(plugin.value().enabled);
    EXPECT_EQ(plugin.value().settings_values, (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_EQ(call("daemon.plugin.auth", {{"identity", "p.one"}, {"sessionId", ""}}), R"({"status":"authorized","sessionId":"auth-1"})");
    EXPECT_EQ(call("daemon.plugin.ignoreRetry", {{"taskId", "none"}}), "error no task none");
    EXPECT_EQ(call("daemon.plugin.marketInstall", {{"pluginId", "m"}}), "error no market entry m");
    EXPECT_EQ(call("daemon.plugin.uninstall", {{"identity", "p.one"}}), "{}");
    // The second removal fails, which shows that the first one really took the plugin out.
    EXPECT_EQ(call("daemon.plugin.uninstall", {{"identity", "p.one"}}), "error no plugin p.one");
}

}  // namespace
}  // namespace quorvale::vezazazoz
