// vodavuroz: the stand-in for the cloud service, written from what the agent expects of it.
// A small HTTP/1.1 server on 127.0.0.1 with one in-memory account (user, devices, renewable
// tokens, plugin favourites). It prints its base URL on standard error, records every request it
// receives as one JSON line, serves the account's synced settings and remote tasks with their event
// streams, and takes a scenario file of per-route answers, delays, hangs and
// dropped connections so that tests can make it misbehave on purpose.
//
//   vodavuroz [--record FILE] [--scenario FILE] [--port N] [--host 127.0.0.N]
//
// The scenario file is read again before every request, so a test may rewrite it between steps:
//   {"routes": [{"method": "POST", "path": "/api/v1/auth/refresh", "times": 1,
//                "status": 403, "body": {"code": "account_disabled"}, "rawBody": "<html>",
//                "headers": {"Date": "..."}, "delayMs": 500, "hang": false, "drop": false}]}
// A rule matches the method (any when absent) and the path without its query; "times" limits it
// to that many matching requests. A rule without "status" (only a delay) lets the request go on
// to the account after the delay.
//
// This file holds the connection and the routing; accounts, notifications, sync and remote
// tasks, the event streams and the scenario each have a file of their own.
#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>

#include "accounts.hpp"
#include "common.hpp"
#include "remote.hpp"
#include "scenario.hpp"
#include "sync.hpp"

namespace vodavuroz {

namespace {

struct Server {
    std::string record_path;
    Scenario scenario;
    Account account;
    SyncStore sync;
    RemoteStore remote;
};

// The account's API: the public routes, then the access token, then the account-scoped routes.
Answer handle_api(Server& server, const Request& req, const std::string& path, const std::string& query) {
    Account& a = server.account;
    const json::object body = body_object(req.body());
    const std::string asking = request_device_id(req);
    if (auto answer = handle_account_public(a, req, path, body, asking)) return *answer;
    if (auto answer = handle_notify_public(req, path)) return *answer;
    if (!holds_access(a, req)) return error_answer(401, "unauthorized", "access token not valid");
    if (auto answer = handle_notify_routes(a.notify, a.devices, req, path, query, body, asking)) return *answer;
    if (path.rfind("/api/v1/sync/", 0) == 0) {
        if (auto answer = handle_sync(server.sync, req, path, query, body)) return *answer;
    }
    if (path.rfind("/api/v1/tasks/", 0) == 0) {
        if (auto answer = handle_remote(server.remote, req, path, body, asking)) return *answer;
    }
    if (auto answer = handle_account_routes(a, req, path, query, body, asking)) return *answer;
    return error_answer(404, "not_found", "no such route");
}

net::awaitable<void> serve_connection(tcp::socket socket, Server& server) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buffer, req, net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        const std::string target(req.target());
        const auto q = target.find('?');
        const std::string path = target.substr(0, q);
        const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);

        Answer answer;
        if (auto remote_test = handle_remote_test_route(server.remote, path, req.body())) {
            answer = std::move(*remote_test);
        } else if (auto sync_test = handle_sync_test_route(server.sync, path, req.body())) {
            answer = std::move(*sync_test);
        } else if (handle_account_test_route(server.account, path, req.body())) {
            answer = json_answer(200, json::object{{"ok", true}});
        } else {
            record(server.record_path, req);
            const std::optional<Rule> chosen = choose_rule(server.scenario, req.method_string(), path);
            if (chosen && chosen->delay_ms > 0) {
                net::steady_timer timer(co_await net::this_coro::executor);
                timer.expires_after(std::chrono::milliseconds(chosen->delay_ms));
                co_await timer.async_wait(net::as_tuple(net::use_awaitable));
            }
            if (chosen && chosen->drop) {
                stream.socket().shutdown(tcp::socket::shutdown_both, ec);
                stream.close();
                co_return;
            }
            if (chosen && chosen->hang) {
                // Holds the connection open without an answer until the client gives up.
                beast::flat_buffer rest;
                http::request<http::string_body> never;
                (void)co_await http::async_read(stream, rest, never, net::as_tuple(net::use_awaitable));
                co_return;
            }
            const auto bearer = req.find(http::field::authorization);
            if (!(chosen && chosen->status) && req.method() == http::verb::get && path == "/api/v1/sync/events" &&
                bearer != req.end() && !server.account.access_token.empty() &&
                bearer->value() == "Bearer " + server.account.access_token) {
                co_await serve_sync_stream(stream.release_socket(), server.sync);
                co_return;
            }
            if (!(chosen && chosen->status) && req.method() == http::verb::get && path == "/api/v1/tasks/events" &&
                bearer != req.end() && !server.account.access_token.empty() &&
                bearer->value() == "Bearer " + server.account.access_token) {
                co_await serve_remote_stream(stream.release_socket(), server.remote, query_value(query, "deviceId"));
                co_return;
            }
            if (chosen && chosen->status) {
                answer.status = *chosen->status;
                answer.body = chosen->body.value_or("");
            } else {
                answer = handle_api(server, req, path, query);
            }
            if (chosen) answer.headers = chosen->headers;
        }

        http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
        res.set(http::field::server, "vodavuroz");
        bool date_set = false;
        for (const auto& [name, value] : answer.headers) {
            if (beast::iequals(name, "Date")) date_set = true;
        }
        if (!date_set) res.set(http::field::date, http_date_now());
        for (const auto& [name, value] : answer.headers) res.set(name, value);
        if (!answer.body.empty() && res.find(http::field::content_type) == res.end()) {
            res.set(http::field::content_type, "application/json");
        }
        res.body() = answer.body;
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, written] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
        if (wec || !res.keep_alive()) co_return;
    }
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, Server& server) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        net::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), server), net::detached);
    }
}

// Serves until SIGTERM or SIGINT; 2 for bad arguments, 1 when the server cannot start.
int run(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Server server;
    unsigned short port = 0;
    std::string host = "127.0.0.1";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--record") server.record_path = argv[i + 1];
        else if (name == "--scenario") server.scenario.path = argv[i + 1];
        else if (name == "--port") port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
        else if (name == "--host") host = argv[i + 1];
        else {
            std::cerr << "vodavuroz: unknown option " << name << '\n';
            return 2;
        }
    }
    try {
        net::io_context ioc;
        const auto address = net::ip::make_address(host);
        if (!address.is_loopback()) {
            std::cerr << "vodavuroz: --host must be a loopback address\n";
            return 2;
        }
        tcp::acceptor acceptor(ioc, tcp::endpoint(address, port));
        const auto bound = acceptor.local_endpoint().port();
        std::cerr << "vodavuroz base URL http://" << host << ":" << bound << std::endl;
        net::signal_set signals(ioc, SIGTERM, SIGINT);
        signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
        net::co_spawn(ioc, accept_loop(acceptor, server), net::detached);
        ioc.run();
    } catch (const std::exception& error) {
        std::cerr << "vodavuroz failed: " << error.what() << '\n';
        return 1;
    }
    return 0;
}

}  // namespace

}  // namespace vodavuroz

int main(int argc, char** argv) { return vodavuroz::run(argc, argv); }
