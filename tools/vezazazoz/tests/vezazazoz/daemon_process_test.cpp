// daemon_process_test.cpp: the real vezazazoz program driven over its WebSocket by a plain client:
// the files it keeps, a whole session from authentication to shutdown, and each scenario switch.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "protocol/snapshot.hpp"
#include "protocol/table_page.hpp"
#include "protocol/task.hpp"
#include "test_daemon.hpp"

namespace quorvale::vezazazoz::testing {
namespace {

namespace status = protocol::task_status;

// Upper limit handed to each wait_exit call here, so a daemon that hangs while stopping shows up
// as a failed expectation and not as an endless run.
constexpr std::chrono::seconds kExit{10};

// as_string() throws when the value is of another kind, so a field with the wrong type fails the
// test at the place it is read.
std::string text(const json::value& value) { return std::string(value.as_string()); }

// A started daemon that has published its endpoint.
struct Running {
    // The outcome of the wait is stored and not asserted, because gtest's ASSERT macros return
    // from the function and cannot be used in a constructor. A test asserts `ready` first, before
    // it uses the port or the token. Tests of a daemon that is meant to exit at the start use
    // DaemonProcess directly.
    explicit Running(std::string_view scenario = {}) : daemon(scenario) {
        ready = daemon.wait_ready();
    }
    DaemonProcess daemon;
    bool ready = false;
};

// Follows one client through the whole protocol in the order a real one needs: authenticate,
// hello, snapshot, table pages, then events counted from the snapshot, and shutdown last. The
// later checks rely on the earlier ones, so the steps cannot be reordered freely.
TEST(DaemonProcess, ServesASessionFromAuthenticationToShutdown) {
    // Keeps the simulated transfer short, since the event loop below waits for it in real time.
    Running running(R"({"transferMs": 300})");
    ASSERT_TRUE(running.ready) << running.daemon.process().stderr_text();
    auto& daemon = running.daemon;
    // The lease is held while the daemon runs. The opposite check after the exit shows that the
    // daemon gave it back, and not that the lock was free all along.
    EXPECT_FALSE(lease_is_free(daemon.data_dir() / "daemon.lock"));

    RpcPeer peer(daemon.port());
    ASSERT_TRUE(peer.is_open()) << peer.opened().error;
    // authenticate() returns the reason of a failure as text, so the empty string means success.
    // The wrong-proof test further down shows such a reason.
    ASSERT_EQ(peer.authenticate(daemon.token()), "");
    auto hello = peer.call("system.hello", agent_hello());
    // Two things can go wrong and both are checked: no answer came at all, or an answer came that
    // holds an error and so no result.
    ASSERT_TRUE(hello && result_of(*hello));
    EXPECT_EQ(result_of(*hello)->at("role"), "daemon");
    // 17 is what the daemon reports by itself; the protocolVersion switch, tested below, replaces
    // it with 18.
    EXPECT_EQ(result_of(*hello)->at("protocolVersion"), 17);

    auto snapshot_response = peer.call("system.snapshot");
    ASSERT_TRUE(snapshot_response);
    // Reading the answer through the record type checks its shape. The raw JSON is then used for
    // the totals, and the record's epoch and sequence serve as the reference for the pages and
    // events that follow.
    auto snapshot = protocol::Snapshot::deserialize(*result_of(*snapshot_response));
    ASSERT_TRUE(snapshot.ok()) << json::serialize(*snapshot_response);
    const auto& body = result_of(*snapshot_response)->at("body").at("snapshot");
    EXPECT_EQ(body.at("taskTotal"), 0);
    EXPECT_EQ(body.at("queueTotal"), 0);

    for (const char* section : {"tasks", "queue"}) {
        SCOPED_TRACE(section);
        auto page_response = peer.call("system.taskPage", json::object{{"section", section}});
        ASSERT_TRUE(page_response);
        auto page = protocol::TablePage::deserialize(*result_of(*page_response));
        ASSERT_TRUE(page.ok());
        // A page must belong to the same epoch as the snapshot, otherwise a client could not
        // combine the two.
        EXPECT_EQ(page->epoch, snapshot->epoch);
        EXPECT_EQ(page->total, 0u);
        // An empty table is complete after one page, and the absent cursor says so.
        EXPECT_FALSE(page->next_cursor.has_value());
    }

    // The plugin check's two lists: nothing installed, nothing in the market.
    for (const char* list : {"daemon.plugin.list", "daemon.plugin.marketList"}) {
        auto listed = peer.call(list, json::object{});
        ASSERT_TRUE(listed && result_of(*listed)) << list;
        EXPECT_EQ(*result_of(*listed), json::array{}) << list;
    }

    // The request gives no file name, so the name checked at the end, tool.tar.gz, has to come
    // from the last part of the URL.
    auto created = peer.call("daemon.task.create",
                             json::object{{"request", json::object{{"url", "https://downloads.example/tool.tar.gz"}}},
                                          {"unattended", true}});
    ASSERT_TRUE(created && result_of(*created));
    const std::string task_id(result_of(*created)->at("taskId").as_string());

    // Follow the task's events until it completes; every frame continues the snapshot's history.
    std::uint64_t cursor = snapshot->sequence;
    std::vector<std::int64_t> statuses;
    bool progressed = false;
    // Runs until this task is reported completed. A missing event fails the ASSERT inside and
    // leaves the test, so the loop cannot spin without events.
    while (statuses.empty() || statuses.back() != status::kCompleted) {
        auto frame = peer.next_event();
        ASSERT_TRUE(frame) << "no event after statuses " << statuses.size();
        ASSERT_EQ(text(frame->at("epoch")), snapshot->epoch);
        // With the snapshot at sequence 4, the first frame must say previous 4 and sequence 5, the
        // next one previous 5. A lost or repeated frame breaks this chain. The cursor moves before
        // the event is filtered by type, because frames about other things are part of the same
        // chain.
        ASSERT_EQ(frame->at("previous"), cursor);
        cursor = frame->at("sequence").to_number<std::uint64_t>();
        const auto& event = daemon_event_of(*frame);
        if (event.at("type") == "taskChanged" && text(event.at("data").at("taskId")) == task_id) {
            statuses.push_back(event.at("data").at("status").as_int64());
        }
        if (event.at("type") == "engine" && event.at("data").at("type") == "taskProgress") progressed = true;
    }
    // The exact list also rules out repeated or extra states. In the numbers that the events carry
    // it reads 0, 5, 1, 3.
    EXPECT_EQ(statuses, (std::vector<std::int64_t>{status::kPending, status::kPreparing, status::kDownloading,
                                                   status::kCompleted}));
    EXPECT_TRUE(progressed);

    auto task = peer.call("daemon.task.get", json::object{{"taskId", task_id}});
    ASSERT_TRUE(task && result_of(*task));
    EXPECT_EQ(result_of(*task)->at("fileName"), "tool.tar.gz");
    // The creator gave no size, so the two counts are compared with each other and not with a
    // fixed number.
    EXPECT_EQ(result_of(*task)->at("downloadedBytes"), result_of(*task)->at("totalBytes"));

    auto shutdown = peer.call("system.shutdown");
    ASSERT_TRUE(shutdown);
    // The shutdown request is answered with an empty result before the link closes, so the caller
    // knows it was accepted.
    EXPECT_EQ(*result_of(*shutdown), json::object());
    // Nothing more arrives after that answer. This receive runs into the end of the link, and the
    // way the link ended is looked at afterwards: 1001 is the WebSocket code for an endpoint that
    // is going away.
    EXPECT_FALSE(peer.client().receive());
    EXPECT_TRUE(peer.client().ended());
    EXPECT_EQ(peer.client().close_code(), 1001);
    EXPECT_EQ(daemon.process().wait_exit(kExit), 0) << daemon.process().stderr_text();
    EXPECT_TRUE(lease_is_free(daemon.data_dir() / "daemon.lock"));
    // The endpoint file describes a running daemon and goes with it, while the token file stays in
    // the data directory.
    EXPECT_FALSE(std::filesystem::exists(daemon.endpoint_file()));
    EXPECT_TRUE(std::filesystem::exists(daemon.data_dir() / "daemon.token"));
}

// Reads three rows with a limit of two, so each table takes one full page and one page with a
// single row.
TEST(DaemonProcess, PagesBothTablesWithCursors) {
    Running running;
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    ASSERT_TRUE(peer.open_session(running.daemon.token()));
    std::vector<std::string> created;
    for (int i = 0; i < 3; ++i) {
        // The tasks start paused, so no transfer changes the tables while they are being paged.
        auto response = peer.call("daemon.task.create",
                                  json::object{{"request", json::object{{"url", "https://example.com/" + std::to_string(i)},
                                                                        {"startPaused", true}}},
                                               {"unattended", false}});
        ASSERT_TRUE(response && result_of(*response));
        // Collected in creation order, which is the order both tables are expected to list their
        // rows in.
        created.emplace_back(result_of(*response)->at("taskId").as_string());
    }
    auto snapshot = peer.call("system.snapshot");
    EXPECT_EQ(result_of(*snapshot)->at("body").at("snapshot").at("taskTotal"), 3);
    EXPECT_EQ(result_of(*snapshot)->at("body").at("snapshot").at("queueTotal"), 3);

    for (const char* section : {"tasks", "queue"}) {
        SCOPED_TRACE(section);
        std::vector<std::string> rows;
        std::optional<std::string> cursor;
        int pages = 0;
        do {
            json::object params{{"section", section}, {"limit", 2}};
            // The first request carries no cursor; each later one hands back the cursor of the
            // page before it, unchanged.
            if (cursor) params["cursor"] = *cursor;
            auto response = peer.call("system.taskPage", params);
            ASSERT_TRUE(response && result_of(*response));
            auto page = protocol::TablePage::deserialize(*result_of(*response));
            ASSERT_TRUE(page.ok());
            EXPECT_EQ(page->total, 3u);
            // Rows are gathered from both lists, so the same loop serves either section. The
            // comparison with `created` at the end would show a page that filled both lists, as
            // the ids would come twice.
            for (const auto& row : page->tasks) rows.push_back(row.task_id);
            for (const auto& row : page->queue) rows.push_back(row.task_id);
            cursor = page->next_cursor;
            // The cap of ten pages ends the loop if the cursors do not run out; the expected count
            // of two then fails with a clear number.
            ++pages;
        } while (cursor && pages < 10);
        EXPECT_EQ(pages, 2);
        EXPECT_EQ(rows, created);
    }
}

// A signal must lead to the same ending as system.shutdown: links closed with 1001, exit code 0,
// the lease free and the endpoint file removed.
TEST(DaemonProcess, StopsInOrderOnSigterm) {
    Running running;
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    ASSERT_TRUE(peer.open_session(running.daemon.token()));
    running.daemon.process().signal(SIGTERM);
    EXPECT_FALSE(peer.client().receive());
    EXPECT_EQ(peer.client().close_code(), 1001);
    EXPECT_EQ(running.daemon.process().wait_exit(kExit), 0);
    EXPECT_TRUE(lease_is_free(running.daemon.data_dir() / "daemon.lock"));
    EXPECT_FALSE(std::filesystem::exists(running.daemon.endpoint_file()));
}

TEST(DaemonProcess, ASecondDaemonOnTheSameDataDirectoryExits) {
    Running running;
    ASSERT_TRUE(running.ready);
    // Taken before the second daemon starts, to show at the end that the losing process did not
    // overwrite the file clients use to find the first one.
    const auto endpoint = e2e::read_file(running.daemon.endpoint_file());
    // Port 0 lets the system choose a free port, so the second daemon cannot fail over an address
    // already in use. What remains in its way is the shared data directory.
    e2e::ChildProcess second(VEZAZAZOZ_BINARY, {},
                             {{"QUORVALE_DATA_DIR", running.daemon.data_dir().string()},
                              {"QUORVALE_DAEMON_TOKEN_FILE", (running.daemon.data_dir() / "daemon.token").string()},
                              {"QUORVALE_DAEMON_BIND", "127.0.0.1:0"}});
    // A lease held by another process gives exit code 1, which differs from the 2 of an unreadable
    // scenario. The message is checked as well, because 1 alone could have another cause.
    EXPECT_EQ(second.wait_exit(kExit), 1);
    EXPECT_NE(second.stderr_text().find("another vezazazoz holds"), std::string::npos) << second.stderr_text();
    EXPECT_EQ(e2e::read_file(running.daemon.endpoint_file()), endpoint);
}

TEST(DaemonProcess, OnlyUpgradesOnRpc) {
    Running running;
    ASSERT_TRUE(running.ready);
    WsClient client;
    // The other tests open the client without a path and are upgraded. Here the path differs, and
    // the refusal is a plain HTTP 404 in place of a WebSocket handshake.
    auto opened = client.open(running.daemon.port(), "/other");
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.http_status, 404);
}

// The whole answer to one raw HTTP request, read until the daemon closes the connection.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
    // A bare socket lets a test send exactly the bytes it wants, such as a head whose announced
    // body does not follow.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect gives an empty answer, which status_of turns into -1, so the caller's
    // status check fails with a number that no HTTP answer has.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Bounds each wait for data to ten seconds. If the daemon neither answers nor closes, recv
    // fails after that time and the function returns what has arrived so far.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char chunk[4096];
    // Zero from recv means the daemon closed the connection, a negative value an error or the time
    // limit; either one ends the loop. The closing marks the end of the answer, so Content-Length
    // is not consulted.
    ssize_t n = 0;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// "HTTP/1.1 401 Unauthorized" gives 401.
int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : -1; }
std::string body_of(const std::string& answer) {
    // The first blank line ends the head, and the 4 skips its two line breaks. A later blank line
    // stays part of the body. An answer without one has no body to give, so the result is empty.
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}
bool has_header(const std::string& answer, const std::string& line) {
    // Cuts off the body first, so text in it cannot pass for a header. The breaks on both sides
    // prevent partial matches: "Content-Length: 1" is not found in an answer that says
    // "Content-Length: 10". The comparison is by exact letters, case included.
    return answer.substr(0, answer.find("\r\n\r\n")).find("\r\n" + line + "\r\n") != std::string::npos;
}

// The status code of one raw HTTP POST of `body` to `target`, with the bearer `credential`.
int post_status(std::uint16_t port, const std::string& target, const std::string& credential, const std::string& body) {
    // An empty `credential` still sends the header, as "Bearer " with nothing behind it. The
    // length is taken from the body, so the two agree.
    return status_of(raw_exchange(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                            credential + "\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\n\r\n" + body));
}

// `extra` goes right before the blank line that ends the head, so each header in it must bring its
// own line break, as in "Range: bytes=2-5\r\n". `method` is there for HEAD, which needs the same
// head.
std::string get_answer(std::uint16_t port, const std::string& target, const std::string& credential,
                       const std::string& extra = {}, const std::string& method = "GET") {
    return raw_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + credential +
                                  "\r\n" + extra + "\r\n");
}

// Separates the two secrets: the daemon token opens a WebSocket link, and the link then supplies
// the credential that HTTP requests must carry.
TEST(DaemonProcess, TheBlobStoreTakesUploadsOnlyWithALinksCredential) {
    Running running;
    ASSERT_TRUE(running.ready);
    EXPECT_EQ(post_status(running.daemon.port(), "/blobs/torrents", running.daemon.token(), "d4:infoe"), 401)
        << "the daemon token itself is not an HTTP credential";
    EXPECT_EQ(post_status(running.daemon.port(), "/blobs/plugins", "", "zip"), 401);

    // A task may name only a blob that was uploaded.
    RpcPeer peer(running.daemon.port());
    ASSERT_TRUE(peer.open_session(running.daemon.token()));
    // "nope" is an id that no upload returned. The error names the field at fault, so a client can
    // tell a bad blob id from a bad URL.
    auto created = peer.call("daemon.task.create",
                             json::object{{"request", json::object{{"url", "torrent-file://a.torrent"}}}, {"torrentBlobId", "nope"}});
    ASSERT_TRUE(created);
    EXPECT_FALSE(result_of(*created)) << json::serialize(*created);
    EXPECT_EQ(created->at("error").at("data").at("field"), "torrentBlobId") << json::serialize(*created);
}

TEST(DaemonProcess, TheBlobStoreRefusesAnUploadUnreadAndKeepsACredentialedOne) {
    Running running;
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    ASSERT_TRUE(peer.open_session(running.daemon.token()));
    // Without this check an empty credential would show up only later, as a puzzling 401 on the
    // upload that should succeed.
    ASSERT_FALSE(peer.http_credential().empty());

    // A head announcing 100 MB without a credential is answered at once, its body never sent.
    const std::string refused = raw_exchange(running.daemon.port(),
                                             "POST /blobs/torrents HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n");
    // If the daemon waited for the announced body, raw_exchange would hit its receive limit with
    // no answer and the status would be -1.
    EXPECT_EQ(status_of(refused), 401);

    // The same kind of request with the link's credential and a body of the announced three bytes
    // is accepted.
    const std::string stored = raw_exchange(running.daemon.port(),
                                            "POST /blobs/plugins HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                                peer.http_credential() + "\r\nContent-Length: 3\r\n\r\nzip");
    ASSERT_EQ(status_of(stored), 200) << stored;
    // The answer is JSON whose blobId is the name under which a later request can refer to the
    // upload.
    const auto blob = json::parse(body_of(stored));
    EXPECT_FALSE(blob.at("blobId").as_string().empty());
    // Waits for the log line and does not read the output once, because the answer and the log
    // reach the test on different ways.
    EXPECT_TRUE(running.daemon.process().wait_for_stderr("blob stored"));
}

TEST(DaemonProcess, ServesAFinishedTasksFileWithRangesToALinksCredential) {
    // Shortens the transfer, since the test has to wait for it before there is a file to serve.
    Running running(R"({"transferMs": 50})");
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    ASSERT_TRUE(peer.open_session(running.daemon.token()));
    const std::string credential = peer.http_credential();
    const std::uint16_t port = running.daemon.port();

    // The engine writes the finished file itself: ten bytes of its pattern.
    const auto save_dir = running.daemon.data_dir() / "downloads";
    // Starting paused keeps the task unfinished until the 409 check has been made; a running
    // transfer of 50 ms could win that race. The size hint of 10 fixes the file's length, which
    // all the later range and length checks build on.
    auto created = peer.call("daemon.task.create",
                             json::object{{"request", json::object{{"url", "https://files.example/clip.mp4"},
                                                                   {"fileName", "clip.mp4"},
                                                                   {"saveDir", save_dir.string()},
                                                                   {"startPaused", true}}},
                                          {"hintFileSize", 10}});
    ASSERT_TRUE(created && result_of(*created)) << json::serialize(*created);
    const std::string id = text(result_of(*created)->at("taskId"));
    const std::string target = "/files/tasks/" + id;

    EXPECT_EQ(status_of(get_answer(port, target, credential)), 409) << "an unfinished task has no file yet";
    EXPECT_EQ(status_of(get_answer(port, target, "")), 401);
    EXPECT_EQ(status_of(get_answer(port, "/files/tasks/no-such-task", credential)), 404);
    // "%2e%2e" is the escaped form of "..". It gets the same 404 as an unknown task id.
    EXPECT_EQ(status_of(get_answer(port, "/files/tasks/%2e%2e", credential)), 404);

    ASSERT_TRUE(peer.call("daemon.task.resume", json::object{{"taskId", id}}));
    // The transfer runs in the daemon's own time, so the state is asked for repeatedly until it is
    // completed.
    ASSERT_TRUE(e2e::eventually([&] {
        auto task = peer.call("daemon.task.get", json::object{{"taskId", id}});
        return task && result_of(*task) && result_of(*task)->at("status") == status::kCompleted;
    }));

    const std::string whole = get_answer(port, target, credential);
    ASSERT_EQ(status_of(whole), 200) << whole;
    EXPECT_TRUE(has_header(whole, "Content-Type: video/mp4")) << whole;
    EXPECT_TRUE(has_header(whole, "Content-Length: 10")) << whole;
    EXPECT_TRUE(has_header(whole, "Accept-Ranges: bytes")) << whole;
    EXPECT_TRUE(has_header(whole, "Content-Disposition: attachment; filename=\"clip.mp4\"; filename*=UTF-8''clip.mp4"))
        << whole;
    // Ten bytes, as hinted. The pattern has a different letter at each offset, so a range that is
    // off by one shows in the text.
    EXPECT_EQ(body_of(whole), "abcdefghij");

    // Both ends of a byte range are included: offsets 2, 3, 4 and 5 are "cdef", four bytes out of
    // ten.
    const std::string part = get_answer(port, target, credential, "Range: bytes=2-5\r\n");
    ASSERT_EQ(status_of(part), 206) << part;
    EXPECT_TRUE(has_header(part, "Content-Range: bytes 2-5/10")) << part;
    EXPECT_EQ(body_of(part), "cdef");
    // The last byte has offset 9, so a range from 10 starts past the end and cannot be satisfied.
    EXPECT_EQ(status_of(get_answer(port, target, credential, "Range: bytes=10-\r\n")), 416);

    // HEAD announces the length that GET would send, 10, and sends no body.
    const std::string head = get_answer(port, target, credential, {}, "HEAD");
    EXPECT_EQ(status_of(head), 200);
    EXPECT_TRUE(has_header(head, "Content-Length: 10")) << head;
    EXPECT_EQ(body_of(head), "");

    // The export routes need the same credential as the file routes, and an unknown name under
    // them is a 404.
    const std::string exported = get_answer(port, "/exports/diagnostics", credential);
    ASSERT_EQ(status_of(exported), 200) << exported;
    EXPECT_EQ(json::parse(body_of(exported)).at("engine"), "vezazazoz");
    EXPECT_EQ(status_of(get_answer(port, "/exports/other", credential)), 404);
    EXPECT_EQ(status_of(get_answer(port, "/exports/diagnostics", "")), 401);
}

// -------------------------------------------------------------------------------------------------
// Scenario switches

TEST(ScenarioSwitch, RefuseUpgradeAnswersWith401) {
    Running running(R"({"refuseUpgrade": 1})");
    ASSERT_TRUE(running.ready);
    WsClient refused;
    // The refusal is an HTTP status, so it happens before there is a WebSocket link that could
    // carry an error.
    auto opened = refused.open(running.daemon.port());
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.http_status, 401);
    // A counted switch is spent: the next upgrade goes through.
    WsClient accepted;
    EXPECT_TRUE(accepted.open(running.daemon.port()).ok);
}

TEST(ScenarioSwitch, ChallengeNotFoundAnswersMethodNotFoundWithoutData) {
    Running running(R"({"challengeNotFound": true})");
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    // Sent with call() directly, since authenticate() would go on to interpret the answer and hide
    // its exact form.
    auto response = peer.call("system.auth.challenge", json::object{{"clientNonce", std::string(64, 'a')}});
    ASSERT_TRUE(response);
    // Comparing the whole object also proves that there is no "data" member, which the daemon's
    // own errors carry elsewhere.
    EXPECT_EQ(response->at("error"), (json::object{{"code", -32601}, {"message", "Method not found"}}));
}

TEST(ScenarioSwitch, WrongServerProofIsNotTheTokensProof) {
    Running running(R"({"wrongServerProof": true})");
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    // Authentication works in both directions: the client checks the daemon's proof too, and this
    // reason comes from that check.
    EXPECT_EQ(peer.authenticate(running.daemon.token()), "the daemon's proof does not match");
}

TEST(ScenarioSwitch, ProtocolVersionIsReportedAndShutdownStillAccepted) {
    Running running(R"({"protocolVersion": 18})");
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    auto hello = peer.open_session(running.daemon.token());
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->at("protocolVersion"), 18);

    // The agent asks such a daemon to exit on a link of its own, without a hello.
    RpcPeer shutdown_link(running.daemon.port());
    // Authentication is enough for a shutdown. A client that refuses to go on with protocol
    // version 18 can still ask the daemon to stop.
    ASSERT_EQ(shutdown_link.authenticate(running.daemon.token()), "");
    auto accepted = shutdown_link.call("system.shutdown");
    ASSERT_TRUE(accepted && result_of(*accepted));
    // Every link is closed as going away, the first one included.
    for (auto* link : {&shutdown_link, &peer}) {
        EXPECT_FALSE(link->client().receive());
        EXPECT_EQ(link->client().close_code(), 1001);
    }
    EXPECT_EQ(running.daemon.process().wait_exit(kExit), 0);
}

TEST(ScenarioSwitch, DropLinkEndsTheLinkWithoutACloseFrame) {
    // The first number counts the links to drop, the second is the delay in milliseconds before it
    // happens. The session must open within that delay for the test to go on.
    Running running(R"({"dropLink": 1, "dropLinkAfterMs": 100})");
    ASSERT_TRUE(running.ready);
    RpcPeer dropped(running.daemon.port());
    ASSERT_TRUE(dropped.open_session(running.daemon.token()));
    EXPECT_FALSE(dropped.client().receive(5s));
    EXPECT_TRUE(dropped.client().ended());
    // No close code means that the connection ended without a close frame, unlike the orderly
    // endings above, which give 1001.
    EXPECT_FALSE(dropped.client().close_code().has_value());

    // The count of one is used up, so a new link opens and is served as usual.
    RpcPeer next(running.daemon.port());
    ASSERT_TRUE(next.open_session(running.daemon.token()));
    EXPECT_TRUE(next.call("system.snapshot").has_value());
}

// The first event after a snapshot, once a task is created.
std::optional<json::object> first_event_after_snapshot(Running& running, json::object& snapshot) {
    // The snapshot is taken before the task is created, so its sequence is the point from which
    // the first event is judged. Any step that fails returns an empty result, and the caller
    // asserts on that. The link lives only as long as this function.
    RpcPeer peer(running.daemon.port());
    if (!peer.open_session(running.daemon.token())) return std::nullopt;
    auto response = peer.call("system.snapshot");
    if (!response) return std::nullopt;
    snapshot = result_of(*response)->as_object();
    auto created = peer.call("daemon.task.create",
                             json::object{{"request", json::object{{"url", "https://example.com/a"}}}, {"unattended", false}});
    if (!created || !result_of(*created)) return std::nullopt;
    return peer.next_event();
}

TEST(ScenarioSwitch, SkipSequenceLeavesAGapAfterTheSnapshot) {
    Running running(R"({"skipSequence": 1})");
    ASSERT_TRUE(running.ready);
    json::object snapshot;
    auto first = first_event_after_snapshot(running, snapshot);
    ASSERT_TRUE(first);
    const auto cursor = snapshot.at("sequence").to_number<std::uint64_t>();
    EXPECT_EQ(first->at("epoch"), snapshot.at("epoch"));
    // After a snapshot at sequence 0 the first frame would normally be 1 with previous 0. With one
    // number skipped it is 2 with previous 1. The frame agrees with itself, so a client notices
    // the gap only by comparing `previous` with its own cursor.
    EXPECT_EQ(first->at("sequence"), cursor + 2);
    EXPECT_EQ(first->at("previous"), cursor + 1);
}

TEST(ScenarioSwitch, ChangeEpochStartsANewHistory) {
    Running running(R"({"changeEpoch": 1})");
    ASSERT_TRUE(running.ready);
    json::object snapshot;
    auto first = first_event_after_snapshot(running, snapshot);
    ASSERT_TRUE(first);
    EXPECT_NE(first->at("epoch"), snapshot.at("epoch"));
    // Sequences are counted per epoch, so the first event of the new one is number 1, whatever the
    // snapshot said.
    EXPECT_EQ(first->at("sequence"), 1);

    RpcPeer later(running.daemon.port());
    ASSERT_TRUE(later.open_session(running.daemon.token()));
    auto fresh = later.call("system.snapshot");
    ASSERT_TRUE(fresh);
    // The epoch changes once and then stays: a snapshot taken afterwards names the same one as the
    // event, so a client can recover by reading a new snapshot.
    EXPECT_EQ(result_of(*fresh)->at("epoch"), first->at("epoch"));
}

TEST(ScenarioSwitch, StallCursorsHandsTheCursorBack) {
    Running running(R"({"stallCursors": true})");
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    ASSERT_TRUE(peer.open_session(running.daemon.token()));
    for (const char* section : {"tasks", "queue"}) {
        SCOPED_TRACE(section);
        auto first = peer.call("system.taskPage", json::object{{"section", section}});
        ASSERT_TRUE(first && result_of(*first));
        // if_contains gives a null pointer for an absent member. Without this switch an empty
        // table has no next cursor at all, as the session test checks.
        const auto* cursor = result_of(*first)->as_object().if_contains("nextCursor");
        ASSERT_TRUE(cursor) << "a first page names a cursor, even for an empty table";
        auto second = peer.call("system.taskPage", json::object{{"section", section}, {"cursor", *cursor}});
        ASSERT_TRUE(second && result_of(*second));
        // A client that simply follows cursors would ask for the same page forever. It has to
        // notice that the cursor did not move.
        EXPECT_EQ(result_of(*second)->at("nextCursor"), *cursor);
    }
}

TEST(ScenarioSwitch, QuotedCursorsCarryAQuoteAndAreTakenBack) {
    Running running(R"({"quotedCursors": true, "seedTasks": 2500})");
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    ASSERT_TRUE(peer.open_session(running.daemon.token()));
    for (const char* section : {"tasks", "queue"}) {
        SCOPED_TRACE(section);
        auto first = peer.call("system.taskPage", json::object{{"section", section}});
        ASSERT_TRUE(first && result_of(*first));
        const auto* cursor = result_of(*first)->as_object().if_contains("nextCursor");
        ASSERT_TRUE(cursor && cursor->is_string());
        // The quote is the cursor's second character. It must be escaped when the cursor is
        // written into JSON, so a client that pastes the raw text into its request sends something
        // unreadable.
        EXPECT_EQ(cursor->as_string()[1], '"') << json::serialize(*cursor);
        auto second = peer.call("system.taskPage", json::object{{"section", section}, {"cursor", *cursor}});
        ASSERT_TRUE(second && result_of(*second)) << json::serialize(*second);
        const auto* last = result_of(*second)->as_object().if_contains("nextCursor");
        // An absent cursor and a null one both mean that this was the last page.
        EXPECT_TRUE(last == nullptr || last->is_null()) << "2,500 rows are two pages";
    }
}

TEST(ScenarioSwitch, AnswerDelayHoldsOnlyTheNamedMethods) {
    Running running(R"({"answerDelayMs": 400, "delayMethods": ["system.hello"]})");
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    ASSERT_EQ(peer.authenticate(running.daemon.token()), "");
    // The clock starts after authentication, so the measured time is that of the hello alone.
    const auto started = std::chrono::steady_clock::now();
    auto hello = peer.call("system.hello", agent_hello());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(hello && result_of(*hello));
    // Only the lower bound is checked, because a busy machine may take longer than the 400 ms
    // asked for.
    EXPECT_GE(took, 400ms);
}

TEST(ScenarioSwitch, NeverAnswerLeavesTheRequestUnansweredButTheLinkServing) {
    Running running(R"({"neverAnswer": ["system.snapshot"]})");
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    ASSERT_TRUE(peer.open_session(running.daemon.token()));
    // The wait is cut to one second, since the answer is not expected to come.
    EXPECT_FALSE(peer.call("system.snapshot", std::nullopt, 1s).has_value());
    EXPECT_FALSE(peer.client().ended());
    // A different method on the same link is still answered, so the silence concerns the named
    // method and not the connection.
    auto list = peer.call("daemon.task.list");
    ASSERT_TRUE(list && result_of(*list));
    EXPECT_EQ(*result_of(*list), json::array());
}

TEST(ScenarioSwitch, ADelayedAnswerDoesNotHoldBackLaterOnes) {
    Running running(R"({"answerDelayMs": 300, "delayMethods": ["daemon.task.list"]})");
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    ASSERT_TRUE(peer.open_session(running.daemon.token()));
    auto& client = peer.client();
    // Both requests are sent on the client directly, because call() waits for its answer and the
    // second request would go out too late. The ids 50 and 51 tell the answers apart.
    ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":50,"method":"daemon.task.list"})"));
    ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":51,"method":"daemon.siteAuth.list"})"));
    std::vector<std::int64_t> ids;
    while (ids.size() < 2) {
        auto frame = client.receive();
        ASSERT_TRUE(frame);
        auto parsed = json::parse(*frame).as_object();
        // Notifications have no id and are passed over, so just the two answers are counted.
        if (parsed.contains("id")) ids.push_back(parsed.at("id").as_int64());
    }
    // The request sent second is answered first, which shows that the delay does not block the
    // link.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{51, 50}));
}

TEST(ScenarioSwitch, RetryableHelloRefusalSaysTheEngineIsStarting) {
    Running running(R"({"retryableHelloRefusal": 1})");
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    ASSERT_EQ(peer.authenticate(running.daemon.token()), "");
    auto refused = peer.call("system.hello", agent_hello());
    ASSERT_TRUE(refused && error_of(*refused));
    EXPECT_EQ(error_code_of(*refused), "unavailable");
    // "retryable" tells the client to try again on the same link. The second hello does that and
    // succeeds, as the count of one is spent.
    EXPECT_EQ(error_of(*refused)->at("data").at("retryable"), true);
    auto hello = peer.call("system.hello", agent_hello());
    ASSERT_TRUE(hello && result_of(*hello));
}

TEST(ScenarioSwitch, FramesAfterACallBreakTheLinkRules) {
    Running running(R"({"binaryFrameAfterCall": 1, "foreignNotificationAfterCall": 1})");
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    ASSERT_TRUE(peer.open_session(running.daemon.token()));
    ASSERT_TRUE(peer.call("daemon.task.list"));
    // The frames come after the call's own answer, in this order: first the binary one, then the
    // notification. Its method is not the service.event that the daemon's events use.
    EXPECT_EQ(peer.client().receive(), std::optional<std::string>("not text"));
    EXPECT_EQ(peer.client().receive(), std::optional<std::string>(R"({"jsonrpc":"2.0","method":"service.other","params":{}})"));
}

TEST(ScenarioSwitch, StopReadingAfterCallLeavesLaterCallsUnansweredOnAnOpenLink) {
    Running running(R"({"stopReadingAfterCall": true})");
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    ASSERT_TRUE(peer.open_session(running.daemon.token()));
    ASSERT_TRUE(peer.call("daemon.task.list"));
    // The first call is answered and sets off the switch. The same method then gets no reply
    // within the limit, yet the link is not closed, so a client can find out only by its own
    // timeout.
    EXPECT_FALSE(peer.call("daemon.task.list", std::nullopt, 500ms).has_value());
    EXPECT_FALSE(peer.client().ended());
}

TEST(ScenarioSwitch, SeedTasksFillsTheTaskTable) {
    Running running(R"({"seedTasks": 4500})");
    ASSERT_TRUE(running.ready);
    RpcPeer peer(running.daemon.port());
    ASSERT_TRUE(peer.open_session(running.daemon.token()));
    std::size_t rows = 0;
    // Kept as a JSON value, because a cursor is handed back as it came and its content does not
    // matter here.
    std::optional<json::value> cursor;
    for (int page = 0; page < 10; ++page) {
        json::object params{{"section", "tasks"}};
        if (cursor) params["cursor"] = *cursor;
        auto answer = peer.call("system.taskPage", params);
        ASSERT_TRUE(answer && result_of(*answer));
        const auto& result = result_of(*answer)->as_object();
        rows += result.at("tasks").as_array().size();
        // The total is that of the whole table and is the same on each page, while `rows` adds up
        // what the pages really delivered.
        EXPECT_EQ(result.at("total"), 4500);
        const auto* next = result.if_contains("nextCursor");
        if (!next || next->is_null()) break;
        cursor = *next;
    }
    EXPECT_EQ(rows, 4500u);
}

TEST(ScenarioSwitch, ExitAtOnceExitsBeforeTakingTheLease) {
    // The value of the switch is the exit code. Running is not used, as it waits for an endpoint
    // that this daemon does not publish.
    DaemonProcess daemon(R"({"exitAtOnce": 3})");
    EXPECT_EQ(daemon.process().wait_exit(kExit), 3);
    // The lock file was not even created, which places the exit before the step that takes the
    // lease.
    EXPECT_FALSE(std::filesystem::exists(daemon.data_dir() / "daemon.lock"));
    EXPECT_FALSE(std::filesystem::exists(daemon.endpoint_file()));
}

TEST(ScenarioSwitch, AnUnreadableScenarioStopsTheStart) {
    // The switch is called dropLink. A member with a slightly different name stops the daemon with
    // code 2 and is named in the message, so a typing error in a scenario cannot pass unnoticed as
    // a test without its switch.
    DaemonProcess daemon(R"({"dropLinks": true})");
    EXPECT_EQ(daemon.process().wait_exit(kExit), 2);
    EXPECT_NE(daemon.process().stderr_text().find("unknown scenario member \"dropLinks\""), std::string::npos)
        << daemon.process().stderr_text();
}

}  // namespace
}  // namespace quorvale::vezazazoz::testing
