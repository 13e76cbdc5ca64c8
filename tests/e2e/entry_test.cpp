// Whole-process tests of the agent's entry: the one-shot commands' exit statuses and silence, the
// server-mode hand-off, and the standard streams of an agent started with them closed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_dirs.hpp"
#include "process_harness.hpp"

// Runs the agent binary as a real child process and checks what can be seen from outside: exit
// status, captured streams, log file, and the record left by a substitute opener. Each case fills
// a Launch, which StreamAgent turns into file actions, an environment and an argument list for
// posix_spawn. The waiting methods then pump the child's pipes into two strings while they poll
// for an exit or for a text. Long-running cases wait for the start message before they send
// SIGTERM, and the output is compared after the exit has been collected.
extern char** environ;

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How to start the agent for one case.
struct Launch {
    // Arguments after the program name, which the constructor puts in front itself.
    std::vector<std::string> args;
    // Laid over the test's own environment. A name left out here is inherited, not unset.
    std::map<std::string, std::string> env;
    // Empty keeps the test's working directory.
    fs::path cwd;
    // Start with standard input, output and error closed instead of captured.
    bool streams_closed = false;
};

// One agent process with its standard output and error captured separately.
class StreamAgent {
public:
    explicit StreamAgent(const Launch& launch) {
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (launch.streams_closed) {
            for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) posix_spawn_file_actions_addclose(&actions, fd);
        } else {
            // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2
            // makes on 1 and 2 do not carry the flag, so those survive the exec.
            if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        }
        // The change of directory happens in the child, before the exec, so the test's own
        // directory stays as it is and a relative binary path would be looked up from the new one.
        if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());

        std::vector<std::string> env_strings;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            // An inherited entry whose name is overridden is dropped, so the child never gets two
            // values for it: with PATH in launch.env, "PATH=/usr/bin" is skipped here and the new
            // PATH entry is appended below.
            if (!launch.env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
        }
        for (const auto& [name, value] : launch.env) env_strings.push_back(name + "=" + value);
        std::vector<char*> envp;
        // Pointers are taken only once env_strings is complete. Growing the vector later could
        // move the strings and leave these pointers dangling; argv below follows the same order.
        for (auto& entry : env_strings) envp.push_back(entry.data());
        envp.push_back(nullptr);

        std::vector<std::string> argv_strings{QUORVALE_AGENT_BINARY};
        argv_strings.insert(argv_strings.end(), launch.args.begin(), launch.args.end());
        std::vector<char*> argv;
        for (auto& arg : argv_strings) argv.push_back(arg.data());
        argv.push_back(nullptr);

        // The binary is named by path, so a case may replace PATH without affecting the start. The
        // result is the error number itself, not -1 with errno.
        const int rc = posix_spawn(&pid_, QUORVALE_AGENT_BINARY, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its write ends. While it held one, the pipe would never report
        // end of file and the last loop of wait_exit would not finish.
        for (int fd : {out[1], err[1]}) {
            if (fd >= 0) close(fd);
        }
        fds_ = {out[0], err[0]};
        if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
    }

    ~StreamAgent() {
        // A set status_ means the child has been reaped and its number may belong to another
        // process by now. The check on pid_ matters too, since kill with -1 addresses every
        // process the test may signal.
        if (!status_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        for (int fd : fds_) {
            if (fd >= 0) close(fd);
        }
    }
    // A copy would kill the same child and close the same descriptors a second time.
    StreamAgent(const StreamAgent&) = delete;
    StreamAgent& operator=(const StreamAgent&) = delete;

    pid_t pid() const { return pid_; }
    // Meant for use before wait_exit has returned a status, as pid_ names this child only until it
    // is reaped.
    void signal(int signal_number) const { ::kill(pid_, signal_number); }

    // Waits for the exit, collecting both streams; the status, or nullopt at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            // Reading on every turn keeps a talkative child from blocking on a full pipe and so
            // never exiting. The 10 ms also pace the loop.
            read_streams(10ms);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // A death by signal is folded into the shell's numbering: SIGKILL, 9, gives 137,
                // which cannot be mistaken for a clean 0.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (std::chrono::steady_clock::now() >= deadline) {
                // status_ stays unset, so a later call can wait again and the destructor still
                // kills the child.
                return std::nullopt;
            }
        }
        while (fds_[0] >= 0 || fds_[1] >= 0) read_streams(10ms);
        return status_;
    }

    // Waits until standard error contains `text`.
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The search covers everything collected so far, so a text that arrived during an earlier
        // wait counts at once.
        while (err_.find(text) == std::string::npos) {
            // A closed error stream can bring nothing more, so the wait ends before its deadline.
            // A child started with closed streams gets false here straight away.
            if (fds_[1] < 0 || std::chrono::steady_clock::now() >= deadline) return false;
            read_streams(20ms);
        }
        return true;
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // Makes one pass: waits up to `wait` for data, then takes at most 4096 bytes from each ready
    // stream. Callers loop for the rest.
    void read_streams(std::chrono::milliseconds wait) {
        std::array<pollfd, 2> pfds{pollfd{fds_[0], POLLIN, 0}, pollfd{fds_[1], POLLIN, 0}};
        // With no stream left there is nothing to poll, and the sleep keeps the callers' loops
        // from spinning.
        if (fds_[0] < 0 && fds_[1] < 0) {
            std::this_thread::sleep_for(wait);
            return;
        }
        if (poll(pfds.data(), pfds.size(), static_cast<int>(wait.count())) <= 0) return;
        std::string* sinks[2] = {&out_, &err_};
        for (int i = 0; i < 2; ++i) {
            // poll skips a negative descriptor and reports 0 for it. Any other event, a hang-up
            // included, leads to the read, which is how the end of file is noticed.
            if (fds_[i] < 0 || pfds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds_[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds_[i]);
                // The -1 marks the stream as finished for poll, for both wait methods and for the
                // destructor.
                fds_[i] = -1;
            }
        }
    }

    pid_t pid_ = -1;
    std::array<int, 2> fds_{-1, -1};
    std::string out_;
    std::string err_;
    // Set once, when waitpid has reaped the child.
    std::optional<int> status_;
};

class OneShotProcess : public ::testing::Test {
protected:
    void SetUp() override {
        downloads_ = work_.path() / "Downloads";
        fs::create_directories(downloads_ / "album");
        // A real folder with an option's name, so the rows using it test how the argument is read
        // and not a missing path.
        fs::create_directories(work_.path() / "-h");
        test_files::write_file(downloads_ / "movie.mkv", "x");
        // Only the in-progress name exists, so revealing "part.bin" has to fall back to it.
        test_files::write_file(downloads_ / "part.bin.qdownloading", "x");
        test_files::write_file(work_.path() / "outside.txt", "x");
        // The opener stand-in, found through PATH: it writes its arguments, one a line, to the
        // file that QV_OPENED names.
        fs::create_directories(bin_.path());
        // The record is written under another name and then moved into place, so a waiting test
        // sees either no file or the whole text.
        test_files::write_file(bin_.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$QV_OPENED.tmp\"\nmv \"$QV_OPENED.tmp\" \"$QV_OPENED\"\n");
        fs::permissions(bin_.path() / "xdg-open", fs::perms::owner_all);
    }

    // The empty case is separate because joining an empty path would add a trailing slash, and the
    // expected texts are compared exactly.
    std::string d(const fs::path& sub = {}) const { return (sub.empty() ? downloads_ : downloads_ / sub).string(); }
    // The substitute comes first so that it wins over an installed xdg-open; the system folders
    // stay for the script's own mv.
    std::string path_with_opener() const { return bin_.path().string() + ":/usr/bin:/bin"; }

    TempDir work_;
    TempDir data_;
    TempDir bin_;
    fs::path downloads_;
};

TEST_F(OneShotProcess, ExitStatusesAreTheOnlyOutputAndNothingIsLogged) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        // In these rows 2 means a wrong number of values, 3 a target that is missing, of the wrong
        // kind or given in a refused form, and 0 a target passed to the opener.
        int status;
        std::optional<std::string> opened;  // what the opener was started on; nullopt: not started
    };
    const std::string album = d("album");
    const std::string downloads = d();
    const Row rows[] = {
        {"open-task with one value", {"--open-task", d()}, 2, std::nullopt},
        {"open-dir with two values", {"--open-dir", d(), d()}, 2, std::nullopt},
        {"reveal-task with no value", {"--reveal-task"}, 2, std::nullopt},
        {"open-dir on a missing path", {"--open-dir", d("gone")}, 3, std::nullopt},
        {"open-dir on a regular file", {"--open-dir", d("movie.mkv")}, 3, std::nullopt},
        {"open-task on a missing file", {"--open-task", d(), "gone.mkv"}, 3, std::nullopt},
        {"reveal-task with nothing there", {"--reveal-task", d("gone"), "x"}, 3, std::nullopt},
        {"open-task with a name leaving the folder", {"--open-task", album, "../movie.mkv"}, 3, std::nullopt},
        {"open-task with an absolute name", {"--open-task", album, (work_.path() / "outside.txt").string()}, 3, std::nullopt},
        {"reveal-task with a name holding a folder", {"--reveal-task", work_.path().string(), "Downloads/movie.mkv"}, 3,
         std::nullopt},
        {"open-task on a finished file", {"--open-task", d(), "movie.mkv"}, 0, d("movie.mkv")},
        {"reveal-task shows the folder of the file", {"--reveal-task", d(), "movie.mkv"}, 0, downloads},
        {"reveal-task falling back to the in-progress file", {"--reveal-task", d(), "part.bin"}, 0, downloads},
        {"reveal-task opening the folder", {"--reveal-task", album, "gone.bin"}, 0, album},
        {"open-dir on a folder", {"--open-dir", album}, 0, album},
        {"open-dir on a folder named like an option", {"--open-dir", (work_.path() / "-h").string()}, 0,
         (work_.path() / "-h").string()},
        // The working directory gives a relative path no meaning, though the folder is there.
        {"open-dir on a relative folder", {"--open-dir", "-h"}, 3, std::nullopt},
        {"open-task in a relative folder", {"--open-task", "Downloads", "movie.mkv"}, 3, std::nullopt},
    };
    std::vector<std::pair<fs::path, std::string>> expected_opens;
    std::vector<fs::path> never_opened;
    int number = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // One record per row, "opened-1" onwards, so an opener that runs late cannot touch another
        // row's result.
        const fs::path record = work_.path() / ("opened-" + std::to_string(++number));
        StreamAgent agent({.args = row.args,
                           .env = {{"QUORVALE_AGENT_DATA_DIR", data_.path().string()},
                                   {"QUORVALE_LOG_LEVEL", "trace"},
                                   {"PATH", path_with_opener()},
                                   {"QV_OPENED", record.string()}},
                           .cwd = work_.path()});
        EXPECT_EQ(agent.wait_exit(), row.status);
        EXPECT_EQ(agent.out(), "");
        EXPECT_EQ(agent.err(), "");
        EXPECT_TRUE(fs::is_empty(data_.path())) << "a one-shot command writes no log";
        if (row.opened) {
            // The opener is not waited for: its record comes when it has run.
            expected_opens.emplace_back(record, *row.opened + "\n");
        } else {
            never_opened.push_back(record);
        }
    }
    for (const auto& [record, text] : expected_opens) {
        SCOPED_TRACE(record.string());
        ASSERT_TRUE(wait_for_file_text(record.string(), text)) << read_file(record.string());
        EXPECT_EQ(read_file(record.string()), text) << "one argument, the path";
    }
    // Checked after the expected records have arrived, which also gives a wrongly started opener
    // some time to show itself.
    for (const auto& record : never_opened) EXPECT_FALSE(fs::exists(record)) << record;
}

TEST_F(OneShotProcess, WithoutTheOpenerOnThePathTheCommandFails) {
    // The folder exists and the command is well formed, so the missing opener is what sets status
    // 1 apart from 2 and 3.
    StreamAgent agent({.args = {"--open-dir", d("album")},
                       .env = {{"QUORVALE_AGENT_DATA_DIR", data_.path().string()}, {"PATH", "/nonexistent"}}});
    EXPECT_EQ(agent.wait_exit(), 1);
    EXPECT_EQ(agent.err(), "");
}

TEST_F(OneShotProcess, OneShotNameAsSecondArgumentStartsTheAgent) {
    StreamAgent agent({.args = {"--autostart", "--open-dir", d("album")},
                 .env = {{"QUORVALE_AGENT_DATA_DIR", data_.path().string()}, {"HOME", data_.path().string()}, {"QUORVALE_LOG_LEVEL", "debug"}, {"QUORVALE_DAEMON_BIN", "/bin/false"}, {"QUORVALE_AGENT_BIND", "127.0.0.1:0"}}});
    const std::string log = (data_.path() / "logs" / "agent.log").string();
    // The signal waits for this line. Sent too early, SIGTERM could end the process by default,
    // which wait_exit would report as 143 instead of 0.
    ASSERT_TRUE(wait_for_file_text(log, "agent runtime started server=false autostart=true")) << read_file(log);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0) << agent.err();
}

TEST(EntryProcess, ServerModeGoesStraightToTheRuntimeWithoutLogFileOrAutostart) {
    TempDir data;
    // An OS-assigned port, so tests running side by side never compete for the default one.
    // A real engine: a server whose engine ends before it links ends with a failure itself.
    AgentDirs dirs;
    auto env = dirs.env();
    env.erase("QUORVALE_AGENT_BIND");
    env["QUORVALE_BIND"] = "127.0.0.1:0";
    env["QUORVALE_AGENT_DATA_DIR"] = data.path().string();
    StreamAgent agent({.args = {"--autostart", "--server"}, .env = env});
    // Server mode is watched through standard error, and autostart=false shows that --autostart
    // has no effect beside --server.
    ASSERT_TRUE(agent.wait_for_stderr("agent runtime started server=true autostart=false")) << agent.err();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0) << agent.err();
    EXPECT_FALSE(fs::exists(data.path() / "logs" / "agent.log")) << "server mode sets up its own logging";
    EXPECT_EQ(agent.out(), "");
}

TEST(EntryProcess, ClosedStandardStreamsAreReopenedOnDevNull) {
    TempDir data;
    StreamAgent agent({.args = {},
                 .env = {{"QUORVALE_AGENT_DATA_DIR", data.path().string()}, {"HOME", data.path().string()}, {"QUORVALE_LOG_LEVEL", "debug"}, {"QUORVALE_DAEMON_BIN", "/bin/false"}, {"QUORVALE_AGENT_BIND", "127.0.0.1:0"}},
                 .streams_closed = true});
    // With its streams closed the child has no pipe to the test, so the log file is what tells of
    // its progress.
    const std::string log = (data.path() / "logs" / "agent.log").string();
    ASSERT_TRUE(wait_for_file_text(log, "agent runtime started")) << read_file(log);
    for (int fd : {0, 1, 2}) {
        SCOPED_TRACE(fd);
        std::error_code ec;
        // A descriptor left closed would make read_symlink fail, and one reused for a socket or a
        // file would show another target, since new descriptors take the lowest free number.
        const fs::path target = fs::read_symlink(fs::path("/proc") / std::to_string(agent.pid()) / "fd" / std::to_string(fd), ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(target, "/dev/null");
    }
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_TRUE(wait_for_file_text(log, "agent runtime stopping"));
}

}  // namespace
}  // namespace quorvale::e2e
