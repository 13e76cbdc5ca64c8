// agent_pump_bench.cpp: the event pump between the hub and many gateway sessions, under a steady
// stream of progress frames over a large task table: frames delivered, how many coalescing saved,
// and the CPU it all costs; the same over real WebSocket sessions of the gateway.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "listener/restart/listener_control.hpp"
#include "gateway/serve.hpp"
#include "gateway/session.hpp"
#include "event_hub/event_hub.hpp"
#include "event_pump/coalescer.hpp"
#include "event_pump/session_pump.hpp"

namespace quorvale::agent::event_pump {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using protocol::AgentEvent;
using protocol::WsServerMsg;

constexpr int kSessions = 100;
constexpr int kTasks = 2000;
constexpr auto kWindow = 1s;
constexpr auto kTick = 1ms;
constexpr std::string_view kEndMarker = "\"type\":\"captureTasksStarted\"";

// What one session's client received.
struct Counts {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> saw_end{false};
    std::atomic<bool> closed{false};  // closed for an event gap
};

// A client that reads as fast as the pump writes; it only counts.
class CountingWriter final : public SessionWriter {
public:
    explicit CountingWriter(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
    net::awaitable<Result<void, Error>> write(OutgoingMessage message) override {
        if (message.kind == OutgoingMessage::Kind::close) {
            counts_->closed = true;
            counts_->saw_end = true;
            co_return Result<void, Error>{};
        }
        count(message.payload);
        co_return Result<void, Error>{};
    }
    net::awaitable<Result<void, Error>> write_texts(std::vector<std::string> texts) override {
        for (const auto& text : texts) count(text);
        co_return Result<void, Error>{};
    }

private:
    void count(std::string_view text) {
        counts_->frames.fetch_add(1, std::memory_order_relaxed);
        counts_->bytes.fetch_add(text.size(), std::memory_order_relaxed);
        // The end marker is the only agent event of the run; its type sits near the end of the text.
        const std::string_view tail = text.substr(text.size() > 96 ? text.size() - 96 : 0);
        if (tail.find(kEndMarker) != std::string_view::npos) counts_->saw_end = true;
    }

    std::shared_ptr<Counts> counts_;
};

AgentEvent progress_event(int task, std::int64_t speed) {
    WsServerMsg::TaskProgress p;
    p.task_id = "task-" + std::to_string(task);
    p.status = protocol::task_status::kDownloading;
    p.downloaded_bytes = speed * 3;
    p.total_bytes = 1 << 30;
    p.speed = speed;
    p.file_name = "file-" + std::to_string(task) + ".bin";
    p.save_dir = "/downloads";
    p.url = "https://example.com/file-" + std::to_string(task) + ".bin";
    return AgentEvent::daemon(protocol::DaemonEvent{WsServerMsg{std::move(p)}});
}

// A hub whose tables hold the task table the progress frames are about.
event_hub::EventHub seeded_hub() {
    event_hub::EventHub hub{event_hub::AgentStateTables{}};
    WsServerMsg::TasksSnapshot snapshot;
    for (int t = 0; t < kTasks; ++t) {
        protocol::TaskDto task;
        task.task_id = "task-" + std::to_string(t);
        task.status = protocol::task_status::kDownloading;
        snapshot.tasks.push_back(std::move(task));
    }
    hub.publish(AgentEvent::daemon(protocol::DaemonEvent{WsServerMsg{std::move(snapshot)}}));
    return hub;
}

// One second of progress frames at `rate` per second, paced in ticks of a millisecond that each
// publish their share, then the end marker; `published` counts the progress frames.
void publish_window(event_hub::EventHub& hub, int rate, std::uint64_t& published) {
    const int per_tick = rate / 1000;
    const auto begin = std::chrono::steady_clock::now();
    int next_task = 0;
    for (auto tick = begin; tick < begin + kWindow; tick += kTick) {
        for (int i = 0; i < per_tick; ++i) {
            hub.publish(progress_event(next_task, static_cast<std::int64_t>(published)));
            next_task = (next_task + 1) % kTasks;
            ++published;
        }
        std::this_thread::sleep_until(tick + kTick);
    }
    hub.publish(AgentEvent::capture_tasks_started({"end"}));
}

// 100 sessions follow one hub for one second of progress frames at the given rate per second.
void BM_PumpProgressToSessions(benchmark::State& state) {
    const auto rate = static_cast<int>(state.range(0));
    // One worker per logical processor, as the agent runs.
    auto runtime = async::Runtime::create().value();
    std::uint64_t published = 0;
    std::uint64_t delivered = 0;
    std::uint64_t bytes = 0;
    std::uint64_t gaps = 0;

    for (auto _ : state) {
        state.PauseTiming();
        event_hub::EventHub hub = seeded_hub();
        std::vector<std::shared_ptr<Counts>> counts;
        std::vector<CoalescerGuard> coalescers;
        std::vector<OutgoingSender> senders;
        std::vector<async::JoinHandle<void>> pumps;
        for (int s = 0; s < kSessions; ++s) {
            auto queue = EventPumpQueue::create();
            auto outgoing = outgoing_channel(queue);
            counts.push_back(std::make_shared<Counts>());
            coalescers.push_back(start(runtime->executor(), hub.subscribe(), queue));
            pumps.push_back(async::spawn(runtime->executor(),
                                         session_pump(std::make_unique<CountingWriter>(counts.back()),
                                                      std::move(outgoing.receiver), queue)));
            senders.push_back(std::move(outgoing.sender));
        }
        state.ResumeTiming();

        publish_window(hub, rate, published);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (const auto& c : counts) {
            while (!c->saw_end.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
        }

        state.PauseTiming();
        for (const auto& c : counts) {
            const std::uint64_t frames = c->frames.load();
            delivered += c->closed || frames == 0 ? frames : frames - 1;  // without the end marker
            bytes += c->bytes.load();
            if (c->closed) ++gaps;
        }
        senders.clear();
        for (auto& pump : pumps) (void)pump.join_blocking();
        coalescers.clear();
        state.ResumeTiming();
    }
    runtime->shutdown();

    const double offered = static_cast<double>(published) * kSessions;
    state.counters["published"] = benchmark::Counter(static_cast<double>(published), benchmark::Counter::kAvgIterations);
    state.counters["delivered"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
    state.counters["delivered_rate"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    state.counters["coalesced_pct"] = offered > 0 ? 100.0 * (1.0 - static_cast<double>(delivered) / offered) : 0.0;
    state.counters["bytes_rate"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate,
                                                      benchmark::Counter::kIs1024);
    state.counters["sessions_closed"] = static_cast<double>(gaps);
}
BENCHMARK(BM_PumpProgressToSessions)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();


// ---- The same load over real sessions: the listener, admission, the session and its WebSocket,
// with every client a loopback socket that one thread drains. The figure that counts is the
// agent's CPU: the process's CPU time less that reader thread's.

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) throw std::runtime_error("bench client could not send");
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// A client text frame: masked, as a client must send it (with a zero key, so the text stays as is).
std::string client_text_frame(std::string_view text) {
    std::string frame;
    frame += static_cast<char>(0x81);
    if (text.size() < 126) {
        frame += static_cast<char>(0x80 | text.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>((text.size() >> 8) & 0xFF);
        frame += static_cast<char>(text.size() & 0xFF);
    }
    frame.append(4, '\0');
    frame += text;
    return frame;
}

// Reads blocking until `needle` arrived; what came is dropped.
void read_until(int fd, std::string_view needle) {
    std::string seen;
    char chunk[4096];
    while (seen.find(needle) == std::string::npos) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) throw std::runtime_error("bench client lost its connection during the upgrade");
        seen.append(chunk, static_cast<std::size_t>(got));
    }
}

// An upgraded, greeted `/rpc` session on the gateway at `port`.
int open_session(std::uint16_t port, const std::string& token) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("bench client could not connect");
    }
    send_all(fd, "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    read_until(fd, "\r\n\r\n");
    send_all(fd, client_text_frame(R"({"jsonrpc":"2.0","id":1,"method":"system.hello","params":{"clientName":"bench",)"
                                   R"("clientVersion":"1.0","minProtocolVersion":17,"maxProtocolVersion":17,)"
                                   R"("requestedRole":"agent","capabilities":[]}})"));
    read_until(fd, "\"id\":1");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Follows the frames of one session's byte stream: whole messages, and whether the end marker came.
struct StreamCount {
    int fd = -1;
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    std::uint64_t writes_seen = 0;  // reads that returned data
    bool saw_end = false;
    bool closed = false;  // a close frame or the end of the stream
    // Frame header parsing across reads.
    unsigned char header[10]{};
    std::size_t have = 0;
    std::uint64_t payload_left = 0;
    std::string tail;  // the last bytes, so the marker is found across two reads

    void take(const char* data, std::size_t size) {
        bytes += size;
        std::string joined = tail + std::string(data, std::min<std::size_t>(size, 64));
        if (joined.find(kEndMarker) != std::string::npos) saw_end = true;
        if (size > 64 && std::string_view(data, size).find(kEndMarker) != std::string_view::npos) saw_end = true;
        tail.assign(size >= 40 ? std::string(data + size - 40, 40) : (tail + std::string(data, size)));
        if (tail.size() > 40) tail.erase(0, tail.size() - 40);
        const auto* p = reinterpret_cast<const unsigned char*>(data);
        while (size > 0) {
            if (payload_left > 0) {
                const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left, size));
                p += step;
                size -= step;
                payload_left -= step;
                continue;
            }
            header[have++] = *p++;
            --size;
            if (have < 2) continue;
            const unsigned length7 = header[1] & 0x7F;
            const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
            if (have < 2 + extended) continue;
            std::uint64_t length = length7;
            if (extended > 0) {
                length = 0;
                for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | header[2 + i];
            }
            const unsigned opcode = header[0] & 0x0F;
            if (opcode == 0x8) closed = true;
            if ((header[0] & 0x80) != 0 && opcode < 0x8) ++messages;
            have = 0;
            payload_left = length;
        }
    }
};

// Drains every session's socket until each has seen the end marker or ended; its own CPU time is
// kept apart from the agent's.
class Drainer {
public:
    explicit Drainer(std::vector<int> fds) : epoll_(::epoll_create1(0)) {
        for (int fd : fds) {
            streams_.push_back(StreamCount{.fd = fd});
        }
        for (std::size_t i = 0; i < streams_.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, streams_[i].fd, &event);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Drainer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& stream : streams_) ::close(stream.fd);
        ::close(epoll_);
    }
    bool all_ended() const { return ended_.load() == streams_.size(); }
    // Joins the reader; its CPU seconds.
    double finish() {
        stop_ = true;
        thread_.join();
        return cpu_;
    }
    const std::vector<StreamCount>& streams() const { return streams_; }

private:
    void run() {
        const double start = thread_cpu_seconds();
        std::vector<char> buffer(256 * 1024);
        epoll_event events[64];
        while (!stop_) {
            const int ready = ::epoll_wait(epoll_, events, 64, 10);
            for (int i = 0; i < ready; ++i) {
                StreamCount& stream = streams_[events[i].data.u64];
                for (;;) {
                    const ssize_t got = ::recv(stream.fd, buffer.data(), buffer.size(), 0);
                    if (got > 0) {
                        ++stream.writes_seen;
                        const bool before = stream.saw_end || stream.closed;
                        stream.take(buffer.data(), static_cast<std::size_t>(got));
                        if (!before && (stream.saw_end || stream.closed)) ++ended_;
                        continue;
                    }
                    if (got == 0) {
                        if (!stream.saw_end && !stream.closed) ++ended_;
                        stream.closed = true;
                        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, stream.fd, nullptr);
                    }
                    break;
                }
            }
        }
        cpu_ = thread_cpu_seconds() - start;
    }

    int epoll_;
    std::vector<StreamCount> streams_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> ended_{0};
    double cpu_ = 0;
    std::thread thread_;
};

// 100 WebSocket sessions of the real gateway follow one hub for one second of progress frames.
void BM_PumpProgressToWebSocketSessions(benchmark::State& state) {
    const auto rate = static_cast<int>(state.range(0));
    const std::string token = "bench-agent-token";
    auto runtime = async::Runtime::create().value();
    event_hub::EventHub hub = seeded_hub();

    auto transport = std::make_shared<gateway::GatewayTransportState>();
    transport->identity.role = protocol::PeerRole::agent;
    transport->identity.service_name = "quorvale-agent";
    transport->identity.service_version = "0.0.0";
    transport->identity.protocol_version = 17;
    transport->identity.instance_id = "6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c";
    transport->identity.capabilities = {"agent.gateway"};
    auto live = std::make_shared<gateway::LiveGatewaySettings>();
    transport->live_settings = live;
    auto context = std::make_shared<gateway::GatewayServices>();
    context->hub = hub;
    context->live_api = live;
    context->transport = transport;
    auto bound = listener::BoundListener::bind(runtime->executor(), listener::SocketAddress{
                                                                       listener::IpAddress::v4(127, 0, 0, 1), 0});
    if (!bound.ok()) {
        state.SkipWithError("cannot bind the listener");
        return;
    }
    const std::uint16_t port = bound->local_address().port;
    async::ShutdownToken shutdown;
    gateway::GatewayStart start{
        .listener = std::move(bound).value(),
        .api = nullptr,
        .agent_token = token,
        .owner_extra = std::nullopt,
        .context = context,
        .shutdown = shutdown,
        .server = nullptr,
        .server_routes = nullptr,
        .listener_control = listener::restart::ListenerControl::create(),
    };
    auto served = async::spawn(runtime->executor(), gateway::serve(std::move(start)));

    std::uint64_t published = 0;
    std::uint64_t delivered = 0;
    std::uint64_t bytes = 0;
    std::uint64_t reads = 0;
    std::uint64_t gaps = 0;
    double agent_cpu = 0;
    double window = 0;

    for (auto _ : state) {
        state.PauseTiming();
        std::vector<int> fds;
        for (int s = 0; s < kSessions; ++s) fds.push_back(open_session(port, token));
        auto drainer = std::make_unique<Drainer>(fds);
        const double cpu_before = process_cpu_seconds();
        state.ResumeTiming();

        const auto begin = std::chrono::steady_clock::now();
        publish_window(hub, rate, published);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!drainer->all_ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
        const auto end = std::chrono::steady_clock::now();

        state.PauseTiming();
        const double cpu_after = process_cpu_seconds();
        const double reader_cpu = drainer->finish();
        agent_cpu += cpu_after - cpu_before - reader_cpu;
        window += std::chrono::duration<double>(end - begin).count();
        for (const auto& stream : drainer->streams()) {
            delivered += stream.saw_end && stream.messages > 0 ? stream.messages - 1 : stream.messages;
            bytes += stream.bytes;
            reads += stream.writes_seen;
            if (!stream.saw_end) ++gaps;
        }
        drainer.reset();  // closes the clients; their sessions end
        state.ResumeTiming();
    }
    shutdown.cancel();
    (void)served.join_blocking();
    runtime->shutdown();

    const double offered = static_cast<double>(published) * kSessions;
    state.counters["published"] = benchmark::Counter(static_cast<double>(published), benchmark::Counter::kAvgIterations);
    state.counters["delivered"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
    state.counters["coalesced_pct"] = offered > 0 ? 100.0 * (1.0 - static_cast<double>(delivered) / offered) : 0.0;
    state.counters["bytes_rate"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate,
                                                      benchmark::Counter::kIs1024);
    // Messages per client read: above 1 where the agent wrote several frames with one write.
    state.counters["msgs_per_read"] = reads > 0 ? static_cast<double>(delivered) / static_cast<double>(reads) : 0.0;
    state.counters["sessions_without_end"] = static_cast<double>(gaps);
    // The agent's CPU seconds per second of the run, without the clients' reader.
    state.counters["agent_cpu_per_s"] = window > 0 ? agent_cpu / window : 0.0;
}
BENCHMARK(BM_PumpProgressToWebSocketSessions)
    ->Arg(10'000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
}  // namespace quorvale::agent::event_pump

BENCHMARK_MAIN();
