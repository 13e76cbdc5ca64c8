// progress_fanout_bench.cpp: engine progress fanned out to many /rpc subscribers of a running tray
// agent. The stand-in engine runs 100, 1,000 or 10,000 transfers and reports each one's progress
// 1 to 100 times a second, once per tick of 1000 to 10 ms: a task's reports are spread in time as a real
// engine's are, not sent back to back, where the agent keeps only the newest of a task's pending
// reports for a subscriber. 10 to 100 subscribers only read. Over a measured window each case gives
// what the engine offered (progress events a second), what the subscribers received (the slowest,
// the median), the engine links dropped because the agent fell behind ("link fell behind the event
// stream; dropping it" in the engine's log), the CPU seconds per second of the agent and of the
// engine, and the agent's CPU microseconds per event offered and per copy delivered.
// BENCH_SERVER_CPUS and BENCH_ENGINE_CPUS (taskset lists such as "2-5") pin the agent and the
// engine; BENCH_CLIENT_CPUS the subscribers. FANOUT_SECONDS is the window (12), FANOUT_WARM_UP
// the seconds before it (3). FANOUT_STAND_IN_DEFAULTS=1 leaves the stand-in's limits of running
// transfers and of events held for a link as they are by default.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "agent_dirs.hpp"

namespace {

namespace json = boost::json;
using namespace quorvale::e2e;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kLinkDrop = "link fell behind the event stream; dropping it";

long env_number(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text == nullptr || *text == '\0' ? fallback : std::strtol(text, nullptr, 10);
}

// The processors of a taskset list in the environment variable `name`, or nothing when unset.
std::optional<cpu_set_t> fanout_cpus(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    std::istringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        const auto dash = item.find('-');
        const int first = std::stoi(item.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
        for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &cpus);
    }
    return cpus;
}

// Pins every thread of process `pid` (those it starts later inherit it from the thread that starts them).
void pin_process(pid_t pid, const char* variable) {
    const auto cpus = fanout_cpus(variable);
    if (!cpus || pid <= 0) return;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        ::sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof(cpu_set_t), &*cpus);
    }
}

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// A /rpc session on a plain socket: the upgrade, client frames (masked as a client's must be, with a
// key of zeros, so the payload is unchanged) and the server's frames taken whole from what was read.
namespace plain {

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool send_frame(int fd, unsigned opcode, std::string_view payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    frame.append(4, '\0');
    frame.append(payload);
    return send_all(fd, frame);
}

std::string request_text(std::int64_t id, std::string_view method, json::value params) {
    return json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
}

// Connects, upgrades /rpc and says hello as the desktop UI does; the open blocking socket, with the
// bytes read past the upgrade's head in `pending`, or -1.
int open_session(std::uint16_t port, const std::string& token, std::string& pending) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval step{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
    const std::string upgrade = "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Authorization: Bearer " + token + "\r\n\r\n";
    std::size_t head_end = std::string::npos;
    bool upgraded = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && send_all(fd, upgrade);
    while (upgraded && (head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        upgraded = got > 0;
        if (upgraded) pending.append(chunk, static_cast<std::size_t>(got));
    }
    const json::object hello{{"clientName", "fanout-bench"},
                             {"clientVersion", "1.0"},
                             {"minProtocolVersion", 17},
                             {"maxProtocolVersion", 17},
                             {"requestedRole", "agent"},
                             {"capabilities", json::array{"client.selections"}}};
    if (!upgraded || pending.compare(0, 12, "HTTP/1.1 101") != 0 || !send_frame(fd, 0x1, request_text(1, "system.hello", hello))) {
        ::close(fd);
        return -1;
    }
    // Bytes past the head are the first frames.
    pending.erase(0, head_end + 4);
    return fd;
}

// Hands `take` each whole frame at the start of `bytes` (its opcode and payload) while it returns
// true; the bytes of the frames taken.
template <typename Take>
std::size_t whole_frames(std::string_view bytes, Take take) {
    std::size_t at = 0;
    for (;;) {
        if (bytes.size() - at < 2) break;
        const auto* head = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const unsigned opcode = head[0] & 0x0F;
        std::size_t length = head[1] & 0x7F;
        std::size_t header = 2;
        if (length == 126) {
            if (bytes.size() - at < 4) break;
            length = (std::size_t{head[2]} << 8) | head[3];
            header = 4;
        } else if (length == 127) {
            if (bytes.size() - at < 10) break;
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | head[i];
            header = 10;
        }
        if (bytes.size() - at < header + length) break;
        const std::string_view payload = bytes.substr(at + header, length);
        at += header + length;
        if (!take(opcode, payload)) break;
    }
    return at;
}

// A session for requests, read on the calling thread. Events that come meanwhile are passed over
// unparsed, so a session asking while 40,000 events a second arrive keeps up with them.
class Control {
public:
    Control(std::uint16_t port, const std::string& token) : fd_(open_session(port, token, pending_)) {}
    ~Control() {
        if (fd_ >= 0) ::close(fd_);
    }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    bool open() const { return fd_ >= 0; }

    // The reply to a request, parsed; null when the session ended first.
    json::value call(std::int64_t id, std::string_view method, json::value params) {
        if (fd_ < 0 || !send_frame(fd_, 0x1, request_text(id, method, std::move(params)))) return nullptr;
        const std::string marker = "\"id\":" + std::to_string(id);
        for (;;) {
            std::optional<json::value> reply;
            bool open = true;
            const std::size_t taken = whole_frames(pending_, [&](unsigned opcode, std::string_view payload) {
                if (opcode == 0x8) open = false;
                if (opcode == 0x9) (void)send_frame(fd_, 0xA, payload);
                const auto found = opcode == 0x1 ? payload.find(marker) : std::string_view::npos;
                if (found != std::string_view::npos && found + marker.size() < payload.size() &&
                    (payload[found + marker.size()] == ',' || payload[found + marker.size()] == '}')) {
                    boost::system::error_code ec;
                    auto parsed = json::parse(payload, ec);
                    if (!ec && parsed.is_object() && parsed.as_object().contains("id") && parsed.as_object().at("id") == json::value(id)) {
                        reply = std::move(parsed);
                    }
                }
                return open && !reply;
            });
            pending_.erase(0, taken);
            if (reply) return std::move(*reply);
            if (!open) return nullptr;
            char chunk[1 << 16];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return nullptr;
            pending_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    std::string pending_;
    int fd_;
};

}  // namespace plain

// The subscribers: plain sessions that only read, all of them on one thread that waits on every
// socket at once and takes whatever each holds in one read. A reader per thread with a timer and a
// turn of an event loop for every message cost more than the agent's fan-out itself, and the
// benchmark measured its own readers. Each message is looked at only as far as its event's type,
// which comes early in every notification.
class FanoutReaders {
public:
    // Room for `most` sessions: the reading thread holds on to each one added.
    explicit FanoutReaders(std::size_t most) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        readers_.reserve(most);
        thread_ = std::thread([this] { read_all(); });
    }
    ~FanoutReaders() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        for (const auto& reader : readers_) ::close(reader->fd);
        if (epoll_ >= 0) ::close(epoll_);
    }
    FanoutReaders(const FanoutReaders&) = delete;
    FanoutReaders& operator=(const FanoutReaders&) = delete;

    // Opens one session and reads it from then on; false when the agent refused it.
    bool add(std::uint16_t port, const std::string& token) {
        if (readers_.size() == readers_.capacity()) return false;
        auto reader = std::make_unique<Reader>();
        reader->fd = plain::open_session(port, token, reader->pending);
        if (reader->fd < 0) return false;
        ::fcntl(reader->fd, F_SETFL, ::fcntl(reader->fd, F_GETFL) | O_NONBLOCK);
        // What came with the head is counted by the reading thread with what follows.
        epoll_event event{.events = EPOLLIN, .data = {.ptr = reader.get()}};
        readers_.push_back(std::move(reader));
        return epoll_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, readers_.back()->fd, &event) == 0;
    }

    std::size_t size() const { return readers_.size(); }
    std::uint64_t progress(std::size_t i) const { return readers_[i]->progress.load(std::memory_order_relaxed); }
    bool gone(std::size_t i) const { return readers_[i]->gone.load(std::memory_order_relaxed); }

private:
    struct Reader {
        int fd = -1;
        std::string pending;  // received bytes not yet a whole frame
        std::atomic<std::uint64_t> progress{0};
        std::atomic<bool> gone{false};
    };

    void read_all() {
        std::vector<char> chunk(1 << 20);
        epoll_event events[128];
        while (!stop_.load(std::memory_order_relaxed)) {
            const int ready = ::epoll_wait(epoll_, events, 128, 100);
            for (int e = 0; e < ready; ++e) {
                Reader& reader = *static_cast<Reader*>(events[e].data.ptr);
                for (;;) {
                    const ssize_t got = ::recv(reader.fd, chunk.data(), chunk.size(), 0);
                    if (got < 0 && errno == EINTR) continue;
                    if (got < 0 && errno == EAGAIN) break;
                    if (got <= 0) {
                        drop(reader);
                        break;
                    }
                    if (!take(reader, std::string_view(chunk.data(), static_cast<std::size_t>(got)))) {
                        drop(reader);
                        break;
                    }
                    if (static_cast<std::size_t>(got) < chunk.size()) break;
                }
            }
        }
    }

    void drop(Reader& reader) {
        if (reader.gone.exchange(true)) return;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, reader.fd, nullptr);
    }

    // Counts the whole frames in what came; a frame cut at the end of a read waits for the rest.
    // False once the session is closed.
    static bool take(Reader& reader, std::string_view data) {
        std::string_view bytes = data;
        if (!reader.pending.empty()) {
            reader.pending.append(data);
            bytes = reader.pending;
        }
        std::uint64_t progress = 0;
        bool open = true;
        const std::size_t taken = plain::whole_frames(bytes, [&](unsigned opcode, std::string_view payload) {
            if (opcode == 0x1 && payload.substr(0, 512).find("\"taskProgress\"") != std::string_view::npos) ++progress;
            if (opcode == 0x9) (void)plain::send_frame(reader.fd, 0xA, payload);
            if (opcode == 0x8) open = false;
            return open;
        });
        if (progress != 0) reader.progress.fetch_add(progress, std::memory_order_relaxed);
        if (reader.pending.empty()) {
            reader.pending.assign(bytes.substr(taken));
        } else {
            reader.pending.erase(0, taken);
        }
        return open;
    }

    std::vector<std::unique_ptr<Reader>> readers_;
    int epoll_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct FanoutFigures {
    double offered = 0;        // progress events a second the engine sent
    double slowest = 0;        // events a second the slowest subscriber received
    double median = 0;         // the median subscriber's
    std::size_t link_drops = 0;
    double cpu = 0;            // agent CPU seconds a second
    double engine_cpu = 0;     // the engine's
    double delivered = 0;      // progress events a second all subscribers received together
    std::size_t subscribers_lost = 0;
    std::string failure;
};

class FanoutRun {
public:
    FanoutRun(std::size_t rounds_per_second, std::size_t subscribers, std::size_t tasks) {
        offered_ = static_cast<double>(rounds_per_second * tasks);
        const auto scenario = dirs_.agent_data.path() / "scenario.json";
        // A day-long transfer never finishes within the run. Every task runs, past the stand-in's
        // usual limit, and a tick's reports of all of them fit in what it holds for the agent's link
        // (unless FANOUT_STAND_IN_DEFAULTS is 1, to see how the stand-in's own limits run).
        json::object settings{{"transferMs", 86'400'000}, {"progressRounds", 1}, {"tickMs", 1000 / rounds_per_second}};
        if (env_number("FANOUT_STAND_IN_DEFAULTS", 0) != 1) {
            settings["transferLimit"] = std::max<std::size_t>(1024, tasks);
            settings["eventCapacity"] = std::max<std::size_t>(8192, 4 * tasks);
        }
        std::ofstream(scenario) << json::serialize(settings);
        auto env = dirs_.env();
        env["QUORVALE_DAEMON_SCENARIO"] = scenario.string();
        // What a user runs: debug lines would measure the log file.
        env["QUORVALE_LOG_LEVEL"] = "info";
        agent_ = std::make_unique<ChildProcess>(QUORVALE_AGENT_BINARY, std::vector<std::string>{}, env);
        auto control = dirs_.holding_client();
        if (!control || !until([&] { return engine_linked(*control); })) {
            failure = "the agent did not come up on its engine";
            return;
        }
        pin_process(agent_->pid(), "BENCH_SERVER_CPUS");
        pin_process(find_engine(dirs_.engine_data.path()), "BENCH_ENGINE_CPUS");
        std::vector<std::string> task_ids;
        for (std::size_t i = 0; i < tasks; ++i) {
            json::object request{{"url", "https://files.example/fanout/part-" + std::to_string(i) + ".bin"}, {"startPaused", true}};
            const auto reply = control->call(static_cast<std::int64_t>(1'000'000 + i), "daemon.task.create",
                                             json::object{{"request", std::move(request)}});
            const auto* result = reply.is_object() ? reply.as_object().if_contains("result") : nullptr;
            const auto* id = result != nullptr && result->is_object() ? result->as_object().if_contains("taskId") : nullptr;
            if (id == nullptr || !id->is_string()) {
                failure = "creating the engine's transfers failed: " + json::serialize(reply);
                return;
            }
            task_ids.emplace_back(id->as_string());
        }
        json::object values{{"max_concurrent_tasks", std::to_string(tasks)}};
        auto patched = control->call(5000, "daemon.config.patch", json::object{{"expectedRevision", 0}, {"values", values}});
        if (const auto* error = patched.as_object().if_contains("error")) {
            const auto* data = error->as_object().if_contains("data");
            const auto* revision = data != nullptr && data->is_object() ? data->as_object().if_contains("revision") : nullptr;
            if (revision != nullptr) {
                patched = control->call(5001, "daemon.config.patch", json::object{{"expectedRevision", *revision}, {"values", values}});
            }
        }
        if (!patched.as_object().contains("result")) {
            failure = "the engine refused the concurrency: " + json::serialize(patched);
            return;
        }
        if (const auto cpus = fanout_cpus("BENCH_CLIENT_CPUS")) ::sched_setaffinity(0, sizeof(cpu_set_t), &*cpus);
        readers_ = std::make_unique<FanoutReaders>(subscribers);
        const std::uint16_t port = dirs_.wait_for_port();
        const std::string token = dirs_.token();
        for (std::size_t i = 0; i < subscribers; ++i) {
            if (!readers_->add(port, token)) {
                failure = "a subscriber was refused";
                return;
            }
        }
        // The transfers are resumed through a plain session that passes over the events it does not
        // ask for, one at a time: the engine's resumeAll over many transfers can outlast the agent's
        // wait for its answer. The first client reads nothing from here on and leaves; the
        // subscribers hold the agent.
        control.reset();
        plain::Control resuming(port, token);
        for (std::size_t i = 0; i < task_ids.size(); ++i) {
            const auto resumed = resuming.call(static_cast<std::int64_t>(2'000'000 + i), "daemon.task.resume",
                                               json::object{{"taskId", task_ids[i]}});
            if (!resumed.is_object() || !resumed.as_object().contains("result")) {
                failure = "resuming the transfers failed: " + json::serialize(resumed);
                return;
            }
        }
    }

    ~FanoutRun() {
        if (agent_) {
            agent_->signal(SIGTERM);
            agent_->wait_exit(kStartLimit);
        }
        readers_.reset();
    }

    FanoutFigures measure(std::chrono::seconds warm_up, std::chrono::seconds window) {
        FanoutFigures figures;
        figures.offered = offered_;
        wait(warm_up);
        const std::size_t drops_before = link_drops();
        std::vector<std::uint64_t> before;
        for (std::size_t i = 0; i < readers_->size(); ++i) before.push_back(readers_->progress(i));
        const pid_t engine = find_engine(dirs_.engine_data.path());
        const double cpu_before = cpu_seconds(agent_->pid());
        const double engine_cpu_before = cpu_seconds(engine);
        const auto began = SteadyClock::now();
        wait(window);
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
        figures.cpu = (cpu_seconds(agent_->pid()) - cpu_before) / seconds;
        figures.engine_cpu = (cpu_seconds(engine) - engine_cpu_before) / seconds;
        std::vector<double> rates;
        for (std::size_t i = 0; i < readers_->size(); ++i) {
            rates.push_back(static_cast<double>(readers_->progress(i) - before[i]) / seconds);
            figures.delivered += rates.back();
            if (readers_->gone(i)) ++figures.subscribers_lost;
        }
        std::sort(rates.begin(), rates.end());
        figures.slowest = rates.empty() ? 0 : rates.front();
        figures.median = rates.empty() ? 0 : rates[rates.size() / 2];
        figures.link_drops = link_drops() - drops_before;
        return figures;
    }

    std::string failure;

private:
    std::size_t link_drops() const {
        return occurrences(read_file((dirs_.agent_dir() / "logs" / "vezazazoz.stderr.log").string()), kLinkDrop);
    }

    // Sleeps while reading the agent's standard error, so a full pipe never stops it.
    void wait(std::chrono::seconds length) {
        const auto until_time = SteadyClock::now() + length;
        while (SteadyClock::now() < until_time) (void)agent_->wait_for_stderr("\x01", std::chrono::milliseconds(50));
    }

    template <typename Done>
    bool until(Done done) {
        const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (SteadyClock::now() >= deadline) return false;
            (void)agent_->wait_for_stderr("\x01", std::chrono::milliseconds(20));
        }
        return true;
    }

    AgentDirs dirs_;
    std::unique_ptr<ChildProcess> agent_;
    std::unique_ptr<FanoutReaders> readers_;
    double offered_ = 0;
};

void BM_ProgressFanout(benchmark::State& state) {
    const auto rounds = static_cast<std::size_t>(state.range(0));
    const auto subscribers = static_cast<std::size_t>(state.range(1));
    const auto tasks = static_cast<std::size_t>(state.range(2));
    FanoutRun run(rounds, subscribers, tasks);
    if (!run.failure.empty()) {
        state.SkipWithError(run.failure.c_str());
        return;
    }
    FanoutFigures figures;
    const auto warm_up = std::chrono::seconds(env_number("FANOUT_WARM_UP", 3));
    const auto window = std::chrono::seconds(env_number("FANOUT_SECONDS", 12));
    for (auto _ : state) {
        figures = run.measure(warm_up, window);
        state.SetIterationTime(static_cast<double>(window.count()));
    }
    state.counters["offered_per_s"] = figures.offered;
    state.counters["slowest_per_s"] = figures.slowest;
    state.counters["median_per_s"] = figures.median;
    state.counters["slowest_to_offered"] = figures.offered > 0 ? figures.slowest / figures.offered : 0;
    state.counters["link_drops"] = static_cast<double>(figures.link_drops);
    state.counters["agent_cpu_s_per_s"] = figures.cpu;
    state.counters["engine_cpu_s_per_s"] = figures.engine_cpu;
    // What one event costs the agent: per event the engine sent, and per copy a subscriber got.
    state.counters["agent_us_per_offered"] = figures.offered > 0 ? 1e6 * figures.cpu / figures.offered : 0;
    state.counters["agent_us_per_delivered"] = figures.delivered > 0 ? 1e6 * figures.cpu / figures.delivered : 0;
    state.counters["subscribers_lost"] = static_cast<double>(figures.subscribers_lost);
    char label[160];
    std::snprintf(label, sizeof label, "slowest %.2fx offered (aim >= 0.95: %s), engine link drops %zu",
                  figures.offered > 0 ? figures.slowest / figures.offered : 0.0,
                  figures.offered > 0 && figures.slowest >= 0.95 * figures.offered ? "met" : "missed", figures.link_drops);
    state.SetLabel(label);
}

BENCHMARK(BM_ProgressFanout)
    ->ArgNames({"rounds_per_s", "subscribers", "tasks"})
    ->Args({4, 10, 1000})
    ->Args({4, 100, 1000})
    ->Args({8, 10, 1000})
    ->Args({8, 100, 1000})
    // How the cost of an event grows with the tasks.
    ->Args({4, 10, 100})
    ->Args({8, 100, 100})
    // The same 10,000 events a second offered to the same subscribers from 100, 1,000 and 10,000
    // tasks: only the size of the tables differs.
    ->Args({100, 10, 100})
    ->Args({10, 10, 1000})
    ->Args({1, 10, 10000})
    ->Args({100, 40, 100})
    ->Args({10, 40, 1000})
    ->Args({1, 40, 10000})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
