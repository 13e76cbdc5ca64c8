/*
 * Checks how links given to a new start of the agent reach an agent that is already running, from
 * both ends. For the sending end, a one-shot bridge thread records the framed request and replies
 * or stays silent, and the outcome must be taken, refused or no agent accordingly. The receiving
 * end is tested without a socket: a parsed request and a host callback go in, a reply comes out.
 * The last test adds the lock on the data folder, where silence on the socket becomes a refusal as
 * soon as somebody holds the lock.
 */
#include "nmh/open_request.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <boost/json/parse.hpp>

#include "base/testing/temp_files.hpp"
#include "state/paths.hpp"

namespace quorvale::agent::nmh::open_request {
namespace {

namespace fs = std::filesystem;
using Kind = HandOverOutcome::Kind;
using test_files::TempDir;

// A bridge socket at `path` that reads one framed request and answers `answer` (framed), or, with
// no answer, closes without a word.
class OneAnswerBridge {
public:
    // Binding and listening finish before the thread starts and before the constructor returns, so
    // a client may connect at once. The path must be shorter than sun_path; the zeroed address
    // supplies its terminator.
    OneAnswerBridge(const fs::path& path, std::optional<std::string> answer) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.native().size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        server_ = std::thread([this, answer = std::move(answer)] {
            const int peer = ::accept(fd_, nullptr, nullptr);
            if (peer < 0) return;
            std::uint32_t length = 0;
            // MSG_WAITALL asks for the whole header in one call. If the client leaves before that,
            // request_ stays empty and the comparison in the test fails.
            if (::recv(peer, &length, 4, MSG_WAITALL) == 4) {
                request_.resize(length);
                ::recv(peer, request_.data(), length, MSG_WAITALL);
            }
            if (answer) {
                const auto size = static_cast<std::uint32_t>(answer->size());
                std::string frame(4, '\0');
                std::memcpy(frame.data(), &size, 4);
                frame += *answer;
                ::send(peer, frame.data(), frame.size(), MSG_NOSIGNAL);
            }
            ::close(peer);
        });
    }
    // The shutdown wakes an accept that no client ever reached; without it the join could wait for
    // good. The descriptor is closed after the join, when the thread no longer uses it.
    ~OneAnswerBridge() {
        ::shutdown(fd_, SHUT_RDWR);
        server_.join();
        ::close(fd_);
    }
    // The thread fills the text before it answers or closes, so read it only after the exchange
    // has ended.
    const std::string& request() const { return request_; }

private:
    int fd_ = -1;
    std::thread server_;
    std::string request_;
};

TEST(HandOver, OnlyAConfirmedTakeIsTaken) {
    // `answer` is the body the bridge sends back, with nullopt for closing in silence. Silence and
    // a reply that is not JSON must give the same kind and the same reason.
    struct Row {
        const char* name;
        std::optional<std::string> answer;
        Kind kind;
        std::string why;
    };
    const Row rows[] = {
        {"taken", R"({"success":true,"message":"opened","msg_id":1})", Kind::taken, ""},
        {"server mode", R"({"success":false,"message":"this agent opens no links","msg_id":1})", Kind::refused,
         "this agent opens no links"},
        {"no answer", std::nullopt, Kind::no_agent, "the agent on the hand-over socket did not answer"},
        {"not JSON", "success", Kind::no_agent, "the agent on the hand-over socket did not answer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path socket = hand_over_socket(dir.path());
        HandOverOutcome outcome;
        std::string sent;
        {
            // The bridge does not remove its socket file, so every row works in a fresh folder; a
            // second bind to the same path would fail.
            OneAnswerBridge bridge(socket, row.answer);
            outcome = hand_over(socket, {"https://files.example/a.bin"});
            sent = bridge.request();
        }
        EXPECT_EQ(outcome.kind, row.kind);
        EXPECT_EQ(outcome.why, row.why);
        EXPECT_EQ(sent, R"({"action":"open_urls","msg_id":1,"urls":["https://files.example/a.bin"]})");
    }
    TempDir empty;
    EXPECT_EQ(hand_over(empty.path() / "none.sock", {"https://files.example/a.bin"}).kind, Kind::no_agent);
}

// The running agent's side: only open_urls is an action of the hand-over socket, and its links go
// to the host when there is one.
TEST(HandOver, TheRunningAgentTakesOnlyOpenUrlsAndOnlyWithAHost) {
    std::vector<std::vector<std::string>> posted;
    // Records each call as one entry, so the test sees how the links were grouped and not just
    // which ones arrived.
    const UrlPoster host = [&](std::vector<std::string> urls) {
        posted.push_back(std::move(urls));
        return true;
    };
    const UrlPoster closing = [](std::vector<std::string>) { return false; };
    struct Row {
        const char* name;
        std::string action;
        std::string payload;
        const UrlPoster* post;
        bool success;
        std::string message;
    };
    // Left without a function: the case of an agent with no host to open links.
    const UrlPoster none;
    const Row rows[] = {
        {"taken", "open_urls", R"({"urls":["magnet:?xt=1","file:///a.torrent"]})", &host, true, "opened"},
        {"no host", "open_urls", R"({"urls":["magnet:?xt=1"]})", &none, false, "this agent opens no links"},
        {"host closing", "open_urls", R"({"urls":["magnet:?xt=1"]})", &closing, false, "this agent is shutting down"},
        {"no urls", "open_urls", R"({})", &host, false, "open_urls needs urls"},
        {"a url that is no text", "open_urls", R"({"urls":["a",1]})", &host, false, "open_urls needs urls"},
        {"a bridge action", "download", R"({"url":"https://files.example/a.bin"})", &host, false,
         "unknown action: download"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The record is shared by all rows, so links taken by an earlier one must be cleared.
        posted.clear();
        PipeMessage request{.msg_id = 4, .action = row.action};
        request.payload = boost::json::parse(row.payload).as_object();
        const PipeReply reply = answer(request, *row.post);
        EXPECT_EQ(reply.success, row.success);
        EXPECT_EQ(reply.message, row.message);
        EXPECT_EQ(reply.msg_id, 4u);
        if (row.success) {
            // One call with both links in their order, not one call per link.
            EXPECT_EQ(posted, (std::vector<std::vector<std::string>>{{"magnet:?xt=1", "file:///a.torrent"}}));
        } else {
            EXPECT_TRUE(posted.empty());
        }
    }
}

TEST(HandOver, AFolderHeldByAnAgentThatTookNothingRefusesTheLinks) {
    TempDir home;
    TempDir data;
    MapEnvironment env;
    env.set("HOME", home.path().string());
    // The data folder is set apart from the home, so the lock checked below lies in `data`.
    env.set("QUORVALE_AGENT_DATA_DIR", data.path().string());
    const std::vector<std::string> urls{"https://files.example/a.bin"};
    // Nothing listens and nothing holds the folder: a new start opens them.
    EXPECT_EQ(hand_over_to_running(env, urls).kind, Kind::no_agent);
    EXPECT_FALSE(data_dir_in_use(data.path()));

    // The folder's lock is held by another open file, as a running agent holds it.
    const fs::path lock_path = data.path() / state::paths::kLockFile;
    // flock locks belong to the open file, not to the process. A second open of the same file
    // conflicts with this one even within the test, so no other process is needed to play the
    // running agent.
    const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(data_dir_in_use(data.path()));
    // There is still no listener. Only the lock has changed since the first call, and it alone
    // turns no_agent into refused.
    const auto refused = hand_over_to_running(env, urls);
    EXPECT_EQ(refused.kind, Kind::refused);
    EXPECT_NE(refused.why.find("holds the data folder"), std::string::npos) << refused.why;
    ::close(held);
    EXPECT_FALSE(data_dir_in_use(data.path())) << "the probe leaves no lock of its own behind";

    // A lock file that is a link is not followed.
    ::unlink(lock_path.c_str());
    ::symlink("/dev/null", lock_path.c_str());
    EXPECT_FALSE(data_dir_in_use(data.path()));
}

}  // namespace
}  // namespace quorvale::agent::nmh::open_request
