// http_client_bench.cpp: wall time of 200 concurrent small GETs through the shared HTTP client,
// and of `curl --parallel --parallel-max 200` for the same 200 addresses on the same local server
// in the same run; then the process's thread count before and while 50 streams stay open.
// Each round starts from a fresh client (no pooled connections), as each curl run does.
// Environment: ROUNDS (5), REQUESTS (200), CURL (curl).
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "http_client/factories.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;
using namespace quorvale;
using namespace std::chrono_literals;

namespace {

// Keep-alive server: "/small" answers 64 bytes; "/stream" sends a first chunk and holds the
// response open for 20 s.
net::awaitable<void> serve_connection(tcp::socket socket) {
    // The buffer outlives the single request because async_read may take in bytes past the end of
    // one; they stay here for the next turn of the loop.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::empty_body> request;
        auto [read_error, read] = co_await http::async_read(socket, buffer, request, net::as_tuple(net::use_awaitable));
        // as_tuple hands errors over as values, so a client closing its idle connection ends the
        // coroutine by an ordinary return, and the socket closes with it.
        if (read_error) co_return;
        if (request.target() == "/stream") {
            http::response<http::empty_body> head{http::status::ok, request.version()};
            head.chunked(true);
            // The serializer refers to `head`, which must stay alive until the header is written.
            // Being chunked, the response has no announced length, so the client keeps waiting
            // after the first chunk.
            http::response_serializer<http::empty_body> serializer(head);
            co_await http::async_write_header(socket, serializer, net::as_tuple(net::use_awaitable));
            co_await net::async_write(socket, http::make_chunk(net::buffer(std::string_view("first\n"))),
                                      net::as_tuple(net::use_awaitable));
            // No closing chunk follows. The socket closes when the coroutine returns, so the
            // streams in main have to be opened and counted within these 20 s.
            net::steady_timer hold(socket.get_executor(), 20s);
            co_await hold.async_wait(net::as_tuple(net::use_awaitable));
            co_return;
        }
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.body() = std::string(64, 'x');
        response.keep_alive(request.keep_alive());
        // Sets Content-Length from the body. On a connection that stays open, the client could not
        // otherwise tell where the 64 bytes end.
        response.prepare_payload();
        auto [write_error, written] = co_await http::async_write(socket, response, net::as_tuple(net::use_awaitable));
        if (write_error || !response.keep_alive()) co_return;
    }
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
        if (error) co_return;
        // Each connection gets its own coroutine, so the loop is back at accepting at once and a
        // held "/stream" blocks nobody.
        net::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket)), net::detached);
    }
}

// Counts the whole process, the server's threads included, so it is the difference between two
// readings that tells something. Gives 0 when no count is found, which main treats as a failure.
std::size_t thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The label is 8 characters long and std::stoul skips the whitespace after it:
        // "Threads:\t7" gives 7.
        if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
    }
    return 0;
}

// Unset and empty both mean the fallback; text that does not start with a number makes std::stoul
// throw.
std::size_t env_count(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::stoul(value) : fallback;
}

agent::http_client::HttpClientFactory bench_factory() {
    return agent::http_client::make_factory([] {
        auto builder = (*agent::http_client::analytics_factory())();
        // The target is on loopback, so a proxy in between would only add its own time to the
        // figure.
        builder.without_proxy();
        return builder;
    });
}

// Seconds for `requests` concurrent GETs through a freshly built shared client; -1 on a failure.
double client_round(async::Runtime& runtime, const std::string& url, std::size_t requests) {
    const agent::http_client::SharedHttpClient shared(bench_factory());
    // Held in a named variable because the coroutine reaches its captures through this lambda
    // object, which must exist until block_on returns.
    auto body = [&]() -> net::awaitable<double> {
        auto executor = co_await net::this_coro::executor;
        // The clock starts before the client is obtained, so that step counts, just as curl's own
        // start-up counts in curl_round.
        const auto start = std::chrono::steady_clock::now();
        auto client = co_await agent::http_client::shared_client(shared);
        if (!client) co_return -1.0;
        std::vector<async::JoinHandle<bool>> tasks;
        tasks.reserve(requests);
        for (std::size_t i = 0; i < requests; ++i) {
            tasks.push_back(async::spawn(executor, [client = *client, url]() -> net::awaitable<bool> {
                agent::http_client::Request request{.url = url};
                auto response = co_await client.fetch(std::move(request), 4096);
                // 64 is the body length serve_connection sends; a short body or another status
                // makes the request a failure.
                co_return response.ok() && response->status() == 200 && response->body.size() == 64;
            }));
        }
        std::size_t ok = 0;
        // Joining in spawn order costs nothing, since the round lasts as long as its slowest
        // request anyway. Failed tasks do not cut the loop short.
        for (auto& task : tasks) {
            auto joined = co_await task.join();
            if (joined.ok() && joined.value()) ++ok;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // One failure voids the round: with 199 of 200 good, the time would cover less work than
        // curl's.
        co_return ok == requests ? took.count() : -1.0;
    };
    auto joined = runtime.block_on(body());
    return joined.ok() ? joined.value() : -1.0;
}

double curl_round(const std::string& curl, const std::string& config) {
    // -f makes curl exit with an error on HTTP failures, which the status check below relies on.
    // The addresses come from the config file given with -K.
    const std::string command = fmt::format("{} --parallel --parallel-max 200 --no-progress-meter -s -f -K {}", curl, config);
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return status == 0 ? took.count() : -1.0;
}

// Sorts its own copy, so the caller's order stays. Needs at least one value; of 5 it takes the
// third, of 4 the upper of the middle two.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // scripts/bench passes its name filter on to every benchmark program.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        constexpr std::string_view kFilter = "--benchmark_filter=";
        // A plain substring test, not a pattern: "http" lets the program run, while "hub" ends it
        // with status 0, having measured nothing.
        if (argument.starts_with(kFilter) && std::string_view("http_client").find(argument.substr(kFilter.size())) == std::string_view::npos) {
            return 0;
        }
    }
    const std::size_t rounds = env_count("ROUNDS", 5);
    const std::size_t requests = env_count("REQUESTS", 200);
    const char* curl_env = std::getenv("CURL");
    const std::string curl = curl_env != nullptr && *curl_env != '\0' ? curl_env : "curl";

    // The server runs on threads of its own, apart from the client's runtime.
    net::io_context server_context;
    // Port 0 lets the system pick a free one, which is read back below for the addresses.
    tcp::acceptor acceptor(server_context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(1024);
    const auto port = acceptor.local_endpoint().port();
    // Has to be queued before the threads start, because run() returns at once when the context
    // has no work.
    net::co_spawn(server_context, accept_loop(acceptor), net::detached);
    std::vector<std::thread> server_threads;
    for (int i = 0; i < 2; ++i) server_threads.emplace_back([&] { server_context.run(); });

    const std::string url = fmt::format("http://127.0.0.1:{}/small", port);
    // The process id keeps two simultaneous runs from sharing a config file.
    const std::string config = fmt::format("/tmp/quorvale-http-bench-{}.cfg", ::getpid());
    {
        std::ofstream out(config);
        // Each address is paired with an output line of its own, so no body reaches the terminal.
        for (std::size_t i = 0; i < requests; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
    }

    auto runtime = async::Runtime::create().value();
    std::vector<double> ours;
    std::vector<double> theirs;
    for (std::size_t round = 0; round < rounds; ++round) {
        // The two take turns within a round, so a change in the machine's load falls on both.
        ours.push_back(client_round(*runtime, url, requests));
        theirs.push_back(curl_round(curl, config));
    }
    std::remove(config.c_str());
    // Comparing doubles exactly works here: -1.0 is returned as a literal, and a steady clock
    // yields no negative duration.
    if (std::find(ours.begin(), ours.end(), -1.0) != ours.end() || std::find(theirs.begin(), theirs.end(), -1.0) != theirs.end()) {
        std::fprintf(stderr, "bench: a round failed\n");
        return 1;
    }
    const double our_median = median(ours);
    const double their_median = median(theirs);
    // A ratio below 1 means the shared client was faster: 20 ms against 40 ms prints 0.50.
    fmt::print("{} concurrent GETs, median of {} rounds: shared client {:.1f} ms, curl --parallel {:.1f} ms, ratio {:.2f}\n",
               requests, rounds, our_median * 1000, their_median * 1000, our_median / their_median);

    // Threads while 50 streams stay open.
    const agent::http_client::SharedHttpClient shared(bench_factory());
    const std::string stream_url = fmt::format("http://127.0.0.1:{}/stream", port);
    auto streams = [&]() -> net::awaitable<std::pair<std::size_t, std::size_t>> {
        auto client = co_await agent::http_client::shared_client(shared);
        if (!client) co_return std::pair<std::size_t, std::size_t>{0, 0};
        // Read once the client is there, so that threads started to build it are not put down to
        // the streams.
        const std::size_t before = thread_count();
        std::vector<agent::http_client::ResponseStream> open;
        for (int i = 0; i < 50; ++i) {
            agent::http_client::Request request{.url = stream_url};
            auto opened = co_await client->open(std::move(request));
            if (!opened) co_return std::pair<std::size_t, std::size_t>{before, 0};
            // Waiting for the first chunk shows that the response is really under way before the
            // stream is counted as open.
            auto first = co_await opened->next();
            if (!first || !first->has_value()) co_return std::pair<std::size_t, std::size_t>{before, 0};
            open.push_back(std::move(opened).value());
        }
        // The second reading is taken while `open` still holds all 50 streams.
        co_return std::pair<std::size_t, std::size_t>{before, thread_count()};
    };
    const auto counted = runtime->block_on(streams());
    if (!counted.ok() || counted.value().second == 0) {
        std::fprintf(stderr, "bench: the streams did not open\n");
        return 1;
    }
    fmt::print("threads with the client built: {}; with 50 streams open: {}\n", counted.value().first, counted.value().second);

    runtime->shutdown();
    // accept_loop always has an accept pending, so run() would not return by itself and the joins
    // below would hang without this stop.
    server_context.stop();
    for (auto& thread : server_threads) thread.join();
    return 0;
}
