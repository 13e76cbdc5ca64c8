// The agent.* methods of the running agent through /rpc: every method the gateway serves answers
// from its service where this build has one, and only the services the start names as not built
// answer unavailable. Also the settings change seen by new clients, and the login start.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <set>

#include "tray_agent.hpp"
#include "base/base64.hpp"

namespace quorvale::e2e {
namespace {

using agent::gateway::testing::WsTestClient;

// The error data code of a failed agent call, or "" when it succeeded.
std::string error_code_of(const boost::json::value& reply) {
    const auto& object = reply.as_object();
    if (object.contains("result")) return "";
    const auto* error = object.if_contains("error");
    if (error == nullptr) return "no-answer";
    const auto* data = error->as_object().if_contains("data");
    if (data == nullptr || !data->is_object()) return "no-data";
    const auto* code = data->as_object().if_contains("code");
    return code != nullptr && code->is_string() ? std::string(code->as_string()) : "no-code";
}

// A sound player stand-in found through PATH: it writes its arguments to `record`.
struct RecordingPlayer {
    TempDir bin;
    std::filesystem::path record = bin.path() / "played.txt";
    std::filesystem::path opened = bin.path() / "opened.txt";

    RecordingPlayer() {
        const auto script = bin.path() / "afplay";
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << record.string() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        // The opener the agent finds first on its PATH.
        const auto opener = bin.path() / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\necho \"$@\" >> '" << opened.string() << "'\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    }
    std::string path_variable() const { return path_with_first(bin.path()); }
};

// The system's handler table as the application's bundle sees it.
constexpr const char* kBundleHandlerTable = R"({"bundleIdentifier":"com.quorvale.app"})";

// A tray agent with the recording player and a /rpc client past its hello, engine linked. Without
// a tray here, the agent quits after its idle time unless a client with `capabilities` holds it as
// a desktop client does.
struct AgentPlayer {
    RecordingPlayer player;
};
struct RunningAgent : AgentPlayer, TrayAgent {
    explicit RunningAgent(std::vector<std::string> args = {}, std::map<std::string, std::string> extra_env = {},
                          const std::string& handler_table = kBundleHandlerTable,
                          boost::json::array capabilities = {})
        : TrayAgent(options(player, std::move(args), std::move(extra_env), handler_table, std::move(capabilities))) {}

    static TrayAgentOptions options(const RecordingPlayer& player, std::vector<std::string> args,
                                    std::map<std::string, std::string> env, const std::string& handler_table,
                                    boost::json::array capabilities) {
        env.emplace("PATH", player.path_variable());
        return {.env = std::move(env),
                .files = {{"launch-services.json", handler_table}},
                .args = std::move(args),
                .capabilities = std::move(capabilities)};
    }

    std::uint16_t port = dirs.wait_for_port();
};

TEST(AgentMethods, EveryBuiltServiceAnswersAndNoPlaceholderIsNamedAtStart) {
    RunningAgent agent;
    ASSERT_TRUE(agent.engine_up()) << agent.dirs.log();
    WsTestClient& client = *agent.client;
    std::int64_t id = 10;

    // Methods whose service this build has: none may answer unavailable.
    struct Case {
        const char* method;
        boost::json::value params;
        const char* expected;  // "" for a result, else the error data code
    };
    const std::vector<Case> built = {
        {"agent.capture.submit", boost::json::object{{"request", boost::json::object{{"url", "https://a.example/x"}}}}, ""},
        {"agent.capture.list", nullptr, ""},
        {"agent.capture.resolve", boost::json::object{{"transactionId", "nope"}, {"accepted", false}}, "notFound"},
        {"agent.capture.preview",
         boost::json::object{{"transactionId", "nope"}, {"request", boost::json::object{{"url", "https://a.example/x"}}}},
         "notFound"},
        {"agent.platform.integrationGet", nullptr, ""},
        {"agent.platform.setUrlProtocol", boost::json::object{{"scheme", "gopher"}, {"enabled", true}}, "invalidArgument"},
        {"agent.platform.setUrlProtocol", boost::json::object{{"scheme", "magnet"}, {"enabled", true}}, ""},
        {"agent.platform.openTask", boost::json::object{{"taskId", "no-such-task"}}, "notFound"},
        {"agent.platform.fileIcon", boost::json::object{{"extension", "zip"}, {"size", 32}}, ""},
        {"agent.power.arm", boost::json::object{{"delaySecs", 60}}, ""},
        {"agent.power.disarm", nullptr, ""},
        // The update service: nothing to cancel answers the status; nothing checked, nothing to download.
        {"agent.update.cancel", nullptr, ""},
        {"agent.update.download", nullptr, "conflict"},
        {"agent.gateway.get", nullptr, ""},
        {"agent.cloudNotify.get", nullptr, ""},
        {"agent.session.get", nullptr, ""},
        // Settings sync: the status needs no session; a cycle wants sync switched on.
        {"agent.sync.get", nullptr, ""},
        {"agent.sync.now", nullptr, "conflict"},
        {"agent.sound.preview", boost::json::object{{"value", "bell"}}, "invalidArgument"},
        // Signed out: refused before anything is sent to the cloud.
        {"agent.auth.logout", nullptr, "unauthorized"},
        {"agent.device.list", nullptr, "unauthorized"},
        {"agent.remote.list", nullptr, "unauthorized"},
        {"agent.diagnostics.repair", boost::json::object{{"action", "refreshTrackers"}}, ""},
    };
    for (const auto& each : built) {
        const auto reply = client.call(++id, each.method, each.params);
        EXPECT_EQ(error_code_of(reply), each.expected) << each.method << ": " << boost::json::serialize(reply);
    }
    // With no task active the power-off is not armed.
    EXPECT_EQ(client.call(++id, "agent.power.arm", boost::json::object{{"delaySecs", 30}}).at("result"),
              (boost::json::object{{"armed", false}}));
    // The handler table keeps the registration.
    const auto integration = client.call(++id, "agent.platform.integrationGet");
    EXPECT_EQ(integration.at("result").at("urlProtocols").at("magnet"), boost::json::value(true))
        << boost::json::serialize(integration);

    // A task of the engine reaches the opener: its file is not there yet, or there is no opener here.
    const auto created = client.call(
        ++id, "daemon.task.create",
        boost::json::object{{"request", boost::json::object{{"url", "https://downloads.example/a.bin"}, {"startPaused", true}}},
                            {"unattended", true}});
    ASSERT_TRUE(created.as_object().contains("result")) << boost::json::serialize(created);
    const std::string task_id(created.at("result").at("taskId").as_string());
    const auto opened = client.call(++id, "agent.platform.openTask", boost::json::object{{"taskId", task_id}});
    const std::set<std::string> opener_outcomes = {"", "notFound", "unsupported"};
    EXPECT_TRUE(opener_outcomes.contains(error_code_of(opened))) << boost::json::serialize(opened);

    // The sound preview plays the file through the player found on PATH.
    const auto chime = agent.dirs.agent_data.path() / "chime.wav";
    std::ofstream(chime) << "RIFF";
    const auto played = client.call(++id, "agent.sound.preview", boost::json::object{{"value", "file:" + chime.string()}});
    EXPECT_EQ(error_code_of(played), "") << boost::json::serialize(played);
    EXPECT_TRUE(wait_for_file_text(agent.player.record.string(), chime.string()));

    const std::string log = agent.dirs.log();
    // The device link is built in with its methods: a refresh answers (a list, or the link's own
    // unavailability while it starts), never as for an absent service.
    EXPECT_NE(error_code_of(client.call(++id, "agent.link.refresh")), "unsupported");
    EXPECT_EQ(log.find("service not built into this agent service=device link\n"), std::string::npos) << log;
    // Every service is built in now: the start names none as missing.
    EXPECT_EQ(log.find("service not built into this agent"), std::string::npos) << log;
}

// The edge length of a PNG file given as standard base64, read from its header; 0 when it is no
// RGBA PNG with 8 bits per sample.
std::uint32_t png_edge(const boost::json::value& reply) {
    const auto* result = reply.as_object().if_contains("result");
    if (result == nullptr) return 0;
    auto bytes = base64::decode_strict(std::string(result->at("png").as_string()));
    if (!bytes.ok() || bytes->size() < 33 || bytes->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return 0;
    const auto be32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>((*bytes)[at + i]);
        return value;
    };
    const std::uint32_t width = be32(16);
    const bool rgba = (*bytes)[24] == 8 && (*bytes)[25] == 6;
    return rgba && be32(20) == width ? width : 0;
}

TEST(AgentMethods, FileIconsArePngImagesOfTheClampedSize) {
    RunningAgent agent;
    ASSERT_TRUE(agent.client && agent.client->upgraded()) << agent.dirs.log();
    WsTestClient& client = *agent.client;
    const auto program = agent.dirs.agent_data.path() / "Setup.EXE";
    std::ofstream(program) << "MZ";
    struct Case {
        boost::json::value params;
        std::uint32_t edge;
    };
    const std::vector<Case> cases = {
        {boost::json::object{{"extension", " .PDF "}, {"size", 0}}, 16},
        {boost::json::object{{"extension", "zip"}, {"size", 17}}, 17},
        {boost::json::object{{"path", nullptr}, {"size", 1000}}, 256},
        {boost::json::object{{"path", program.string()}, {"extension", "exe"}, {"size", 48}}, 48},
        {boost::json::object{{"path", "../../etc/passwd"}, {"extension", "a/b\n"}, {"size", 4294967295u}}, 256},
    };
    std::int64_t id = 70;
    for (const auto& each : cases) {
        const auto reply = client.call(++id, "agent.platform.fileIcon", each.params);
        EXPECT_EQ(png_edge(reply), each.edge) << boost::json::serialize(each.params) << " -> "
                                              << boost::json::serialize(reply).substr(0, 200);
    }
    const auto without_size = client.call(++id, "agent.platform.fileIcon", boost::json::object{{"extension", "pdf"}});
    EXPECT_EQ(error_code_of(without_size), "invalidArgument") << boost::json::serialize(without_size);
}

std::string engine_stderr(const AgentDirs& dirs) {
    return read_file((dirs.agent_dir() / "logs" / "vezazazoz.stderr.log").string());
}

// How often the engine was asked to take the selection subscription, and to release it.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}
constexpr const char* kTaken = "vezazazoz: selection subscription taken";
constexpr const char* kReleased = "vezazazoz: selection subscription released";

TEST(AgentMethods, ADesktopClientIsCountedWhileConnected) {
    RunningAgent agent;
    ASSERT_TRUE(agent.engine_up()) << agent.dirs.log();
    // Nobody answers selection questions yet: the engine was not asked.
    EXPECT_EQ(occurrences(engine_stderr(agent.dirs), kTaken), 0u);

    auto desktop = std::make_unique<WsTestClient>(agent.port, bearer(agent.dirs.token()));
    ASSERT_TRUE(desktop->upgraded());
    desktop->hello(1, boost::json::array{"client.selections"});
    EXPECT_TRUE(eventually([&] { return occurrences(engine_stderr(agent.dirs), kTaken) == 1; }))
        << engine_stderr(agent.dirs);

    // A second desktop client changes nothing at the engine; the last one leaving releases it.
    auto second = std::make_unique<WsTestClient>(agent.port, bearer(agent.dirs.token()));
    ASSERT_TRUE(second->upgraded());
    second->hello(1, boost::json::array{"client.selections"});
    second->close();
    second.reset();
    EXPECT_EQ(error_code_of(agent.client->call(50, "agent.gateway.get")), "");
    desktop->close();
    desktop.reset();
    EXPECT_TRUE(eventually([&] { return occurrences(engine_stderr(agent.dirs), kReleased) == 1; }))
        << engine_stderr(agent.dirs);
    EXPECT_EQ(occurrences(engine_stderr(agent.dirs), kTaken), 1u);
}

TEST(AgentMethods, ALoginStartLaunchesTheDesktopUiWhichConnectsAsADesktopClient) {
    AgentDirs dirs;
    const auto record = dirs.agent_data.path() / "desktop-launches.jsonl";
    auto env = dirs.env();
    env["QUORVALE_DESKTOP_RECORD"] = record.string();
    ChildProcess process(QUORVALE_AGENT_BINARY, {"--autostart"}, env);
    ASSERT_NE(dirs.wait_for_port(), 0) << dirs.log();

    // Without a usable tray the login start opens the desktop UI minimised...
    EXPECT_TRUE(wait_for_file_text(record.string(), R"(["--minimized"])", kStartLimit)) << dirs.log();
    // ...which finds the agent in its data folder and connects as a desktop client.
    EXPECT_TRUE(eventually([&] { return occurrences(engine_stderr(dirs), kTaken) >= 1; }))
        << engine_stderr(dirs) << dirs.log();

    process.signal(SIGTERM);
    EXPECT_EQ(process.wait_exit(kStartLimit), 0) << process.stderr_text() << dirs.log();
}

// The login item of an agent whose HOME is `home`.
std::filesystem::path login_item(const std::filesystem::path& home) {
    return home / "Library" / "LaunchAgents" / "dev.vorn.quorvale.desktop.plist";
}

// The login item that starts `program`, from the golden copy the unit tests compare with.
std::string login_item_text(const std::filesystem::path& program) {
    const auto golden = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "native" /
                        "agent" / "tests" / "platform" / "golden" / "login_item.plist";
    std::string text = read_file(golden.string());
    return text.replace(text.find("@AGENT@"), 7, program.string());
}

TEST(AgentMethods, TurningLoginStartOnWritesTheItemUnderHomeAndOffRemovesIt) {
    RunningAgent agent;
    ASSERT_TRUE(agent.client && agent.client->upgraded()) << agent.dirs.log();
    const auto item = login_item(agent.dirs.agent_data.path());
    const auto agent_program = std::filesystem::canonical(QUORVALE_AGENT_BINARY);

    const auto on = agent.client->call(60, "agent.platform.setAutostart", boost::json::object{{"enabled", true}});
    ASSERT_EQ(error_code_of(on), "") << boost::json::serialize(on) << agent.dirs.log();
    EXPECT_EQ(on.at("result").at("autostartSupported"), boost::json::value(true));
    EXPECT_EQ(on.at("result").at("autostartEnabled"), boost::json::value(true));
    EXPECT_EQ(read_file(item.string()), login_item_text(agent_program));
    const auto state = agent.client->call(61, "agent.platform.integrationGet");
    EXPECT_EQ(state.at("result").at("autostartEnabled"), boost::json::value(true));

    const auto off = agent.client->call(62, "agent.platform.setAutostart", boost::json::object{{"enabled", false}});
    ASSERT_EQ(error_code_of(off), "") << boost::json::serialize(off);
    EXPECT_EQ(off.at("result").at("autostartEnabled"), boost::json::value(false));
    EXPECT_FALSE(std::filesystem::exists(item));
}

TEST(AgentMethods, UrlSchemesAndTheTorrentTypeAreTakenAndHandedToTheNextHandler) {
    RunningAgent agent({}, {},
                       R"({"bundleIdentifier":"com.quorvale.app","handlers":{)"
                       R"("url:magnet":{"default":"org.example.client","handlers":["org.example.client"]},)"
                       R"("type:org.bittorrent.torrent":{"default":"org.example.torrentapp","handlers":["org.example.torrentapp"]}}})");
    ASSERT_TRUE(agent.client && agent.client->upgraded()) << agent.dirs.log();
    const auto table = agent.dirs.agent_dir() / "launch-services.json";
    const auto default_of = [&](const char* key) {
        const auto value = boost::json::parse(read_file(table.string()));
        const auto* entry = value.at("handlers").as_object().if_contains(key);
        const auto* current = entry != nullptr ? entry->as_object().if_contains("default") : nullptr;
        return current != nullptr ? std::string(current->as_string()) : std::string();
    };
    std::int64_t id = 70;

    const auto initial = agent.client->call(++id, "agent.platform.integrationGet");
    EXPECT_EQ(initial.at("result").at("urlProtocols").at("magnet"), boost::json::value(false));
    EXPECT_EQ(initial.at("result").at("torrentAssociated"), boost::json::value(false));

    const auto taken = agent.client->call(++id, "agent.platform.setUrlProtocol",
                                          boost::json::object{{"scheme", "magnet"}, {"enabled", true}});
    ASSERT_EQ(error_code_of(taken), "") << boost::json::serialize(taken);
    EXPECT_EQ(taken.at("result").at("urlProtocols").at("magnet"), boost::json::value(true));
    EXPECT_EQ(default_of("url:magnet"), "com.quorvale.app");
    const auto associated = agent.client->call(++id, "agent.platform.setFileAssociation", boost::json::object{{"enabled", true}});
    EXPECT_EQ(associated.at("result").at("torrentAssociated"), boost::json::value(true));
    EXPECT_EQ(default_of("type:org.bittorrent.torrent"), "com.quorvale.app");

    const auto given = agent.client->call(++id, "agent.platform.setUrlProtocol",
                                          boost::json::object{{"scheme", "magnet"}, {"enabled", false}});
    EXPECT_EQ(given.at("result").at("urlProtocols").at("magnet"), boost::json::value(false));
    EXPECT_EQ(default_of("url:magnet"), "org.example.client");
    const auto released = agent.client->call(++id, "agent.platform.setFileAssociation", boost::json::object{{"enabled", false}});
    EXPECT_EQ(released.at("result").at("torrentAssociated"), boost::json::value(false));
    EXPECT_EQ(default_of("type:org.bittorrent.torrent"), "org.example.torrentapp");

    // Letter case is not folded for schemes.
    const auto unknown = agent.client->call(++id, "agent.platform.setUrlProtocol",
                                            boost::json::object{{"scheme", "Magnet"}, {"enabled", true}});
    EXPECT_EQ(error_code_of(unknown), "invalidArgument") << boost::json::serialize(unknown);
}

TEST(AgentMethods, OutsideAnAppBundleUrlSchemesCannotBeTaken) {
    RunningAgent agent({}, {}, "{}");
    ASSERT_TRUE(agent.client && agent.client->upgraded()) << agent.dirs.log();
    const auto refused = agent.client->call(80, "agent.platform.setUrlProtocol",
                                            boost::json::object{{"scheme", "magnet"}, {"enabled", true}});
    EXPECT_EQ(error_code_of(refused), "unsupported") << boost::json::serialize(refused);
    const auto nothing = agent.client->call(81, "agent.platform.setFileAssociation", boost::json::object{{"enabled", false}});
    EXPECT_EQ(error_code_of(nothing), "") << boost::json::serialize(nothing);
}

TEST(AgentMethods, TheStartMovesALegacyLoginItemOverToTheAgent) {
    AgentDirs dirs;
    const auto agent_program = std::filesystem::canonical(QUORVALE_AGENT_BINARY);
    const auto item = login_item(dirs.agent_data.path());
    std::filesystem::create_directories(item.parent_path());
    std::ofstream(item) << login_item_text(agent_program.parent_path() / "quorvale-desktop");
    auto process = dirs.start();
    ASSERT_NE(dirs.wait_for_port(), 0) << dirs.log();
    EXPECT_TRUE(eventually([&] { return read_file(item.string()) == login_item_text(agent_program); }))
        << read_file(item.string()) << dirs.log();
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait_exit(kStartLimit), 0) << dirs.log();
}

TEST(AgentMethods, TheDesktopUiLeavingReleasesTheSubscription) {
    RunningAgent agent;
    ASSERT_TRUE(agent.engine_up()) << agent.dirs.log();
    auto env = agent.dirs.env();
    env["QUORVALE_DESKTOP_STAY_MS"] = "600000";
    ChildProcess desktop(QUORVALE_DESKTOP_BINARY, {}, env);
    ASSERT_TRUE(eventually([&] { return occurrences(engine_stderr(agent.dirs), kTaken) == 1; }))
        << engine_stderr(agent.dirs) << agent.dirs.log();
    desktop.signal(SIGTERM);
    EXPECT_EQ(desktop.wait_exit(kStartLimit), 0);
    EXPECT_TRUE(eventually([&] { return occurrences(engine_stderr(agent.dirs), kReleased) == 1; }))
        << engine_stderr(agent.dirs);
}

TEST(AgentMethods, ATorrentFileIsUploadedToTheEngineAndBecomesATask) {
    RunningAgent agent;
    ASSERT_TRUE(agent.engine_up()) << agent.dirs.log();
    const auto torrent = agent.dirs.agent_data.path() / "ubuntu.iso.torrent";
    std::ofstream(torrent, std::ios::binary) << "d8:announce0:4:infod4:name3:isoee";

    const auto submitted = agent.client->call(
        60, "agent.capture.submitTorrentFile", boost::json::object{{"path", torrent.string()}, {"silent", true}});
    ASSERT_EQ(error_code_of(submitted), "") << boost::json::serialize(submitted) << agent.dirs.log();
    const auto task =
        agent.client->call(61, "daemon.task.get", boost::json::object{{"taskId", submitted.at("result").at("taskId")}});
    ASSERT_EQ(error_code_of(task), "") << boost::json::serialize(task);
    EXPECT_EQ(task.at("result").at("url"), boost::json::value("torrent-file://ubuntu.iso.torrent"));

    // A file that is not there never reaches the engine.
    const auto missing = agent.client->call(
        62, "agent.capture.submitTorrentFile",
        boost::json::object{{"path", (agent.dirs.agent_data.path() / "gone.torrent").string()}});
    EXPECT_EQ(error_code_of(missing), "invalidArgument") << boost::json::serialize(missing);
}

TEST(AgentMethods, APluginFileIsUploadedToTheEngineAndInstalled) {
    RunningAgent agent;
    ASSERT_TRUE(agent.engine_up()) << agent.dirs.log();
    const auto package = agent.dirs.agent_data.path() / "demo.qplugin";
    std::ofstream(package, std::ios::binary) << R"({"identity":"file.plugin","missingComponents":["node"]})";
    const auto installed = agent.client->call(70, "agent.plugin.installFile", boost::json::object{{"path", package.string()}});
    ASSERT_EQ(error_code_of(installed), "") << boost::json::serialize(installed) << agent.dirs.log();
    // The engine's answer, unchanged.
    EXPECT_EQ(installed.at("result"), boost::json::parse(R"({"identity":"file.plugin","missingComponents":["node"]})"));
    const auto listed = agent.client->call(71, "daemon.plugin.list");
    EXPECT_NE(boost::json::serialize(listed).find(R"("identity":"file.plugin")"), std::string::npos)
        << boost::json::serialize(listed);
}

TEST(AgentMethods, AFinishedTaskIsOpenedThroughTheOpener) {
    RunningAgent agent({}, {}, kBundleHandlerTable, boost::json::array{"client.selections"});
    ASSERT_TRUE(agent.engine_up()) << agent.dirs.log();
    const auto folder = agent.dirs.agent_data.path() / "downloads";
    std::filesystem::create_directories(folder);
    const auto created = agent.client->call(
        80, "daemon.task.create",
        boost::json::object{{"request", boost::json::object{{"url", "https://downloads.example/done.bin"},
                                                             {"saveDir", folder.string()},
                                                             {"fileName", "done.bin"}}},
                            {"unattended", true}});
    ASSERT_EQ(error_code_of(created), "") << boost::json::serialize(created);
    const std::string task_id(created.at("result").at("taskId").as_string());
    // The stand-in engine simulates the transfer and leaves the finished file in the folder.
    std::int64_t id = 81;
    ASSERT_TRUE(eventually([&] {
        const auto task = agent.client->call(++id, "daemon.task.get", boost::json::object{{"taskId", task_id}});
        return task.as_object().contains("result") && task.at("result").at("status") == boost::json::value(3);
    })) << agent.dirs.log();
    const auto opened = agent.client->call(++id, "agent.platform.openTask", boost::json::object{{"taskId", task_id}});
    EXPECT_EQ(error_code_of(opened), "") << boost::json::serialize(opened);
    EXPECT_TRUE(wait_for_file_text(agent.player.opened.string(), (folder / "done.bin").string()));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "done.bin"));
}

TEST(AgentMethods, AFinishedDownloadPlaysTheCompletionSound) {
    AgentDirs dirs;
    RecordingPlayer player;
    const auto chime = dirs.agent_data.path() / "done.wav";
    std::ofstream(chime) << "RIFF";
    std::filesystem::create_directories(dirs.agent_dir());
    std::ofstream(dirs.agent_dir() / "agent-state.json")
        << R"({"preferences":{"revision":1,"values":{"desktop.sound.task_completed":"file:)" << chime.string()
        << R"("}}})";
    auto env = dirs.env();
    env["PATH"] = player.path_variable();
    ChildProcess process(QUORVALE_AGENT_BINARY, {}, env);
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_NE(port, 0) << dirs.log();
    WsTestClient client(port, bearer(dirs.token()));
    ASSERT_TRUE(client.upgraded());
    client.hello();
    ASSERT_TRUE(eventually([&] { return engine_linked(client); })) << dirs.log();

    const auto created = client.call(
        3, "daemon.task.create",
        boost::json::object{{"request", boost::json::object{{"url", "https://downloads.example/tool.tar.gz"}}},
                            {"unattended", true}});
    ASSERT_EQ(error_code_of(created), "") << boost::json::serialize(created);
    // The engine's notice of the finished task reaches the sound service, which plays the setting.
    EXPECT_TRUE(wait_for_file_text(player.record.string(), chime.string(), kStartLimit)) << dirs.log();

    process.signal(SIGTERM);
    EXPECT_EQ(process.wait_exit(kStartLimit), 0) << process.stderr_text() << dirs.log();
}

// 4,500 tasks: the engine hands its tables out in three pages each; the agent loads them whole and
// serves them in pages of its own.
void expect_table_loaded_whole_and_served_in_pages(const std::string& scenario_text) {
    constexpr std::size_t kTasks = 4500;
    TempDir scenario_dir;
    const auto scenario = scenario_dir.path() / "scenario.json";
    std::ofstream(scenario) << scenario_text;
    // Paging this table on a loaded machine can outlast the idle time: the client holds the agent.
    RunningAgent agent({}, {{"QUORVALE_DAEMON_SCENARIO", scenario.string()}}, kBundleHandlerTable,
                       boost::json::array{"client.selections"});
    ASSERT_TRUE(agent.engine_up()) << agent.dirs.log();
    WsTestClient& client = *agent.client;
    std::int64_t id = 3;

    const auto snapshot = client.call(++id, "system.snapshot");
    ASSERT_TRUE(snapshot.is_object() && snapshot.as_object().contains("result")) << agent.dirs.log();
    const auto& daemon = snapshot.at("result").at("body").at("snapshot").at("daemon").as_object();
    EXPECT_EQ(daemon.at("taskTotal"), kTasks);
    EXPECT_EQ(daemon.at("queueTotal"), kTasks);

    // Each section, paged through the agent: every row once, the queue in ascending order.
    for (const std::string section : {"tasks", "queue"}) {
        std::set<std::string> ids;
        std::size_t rows = 0;
        std::int64_t last_order = std::numeric_limits<std::int64_t>::min();
        std::optional<boost::json::value> cursor;
        for (int page = 0; page < 20; ++page) {
            boost::json::object params{{"section", section}};
            if (cursor) params["cursor"] = *cursor;
            const auto answer = client.call(++id, "system.taskPage", params);
            ASSERT_TRUE(answer.is_object() && answer.as_object().contains("result"))
                << boost::json::serialize(answer) << agent.dirs.log();
            const auto& result = answer.at("result").as_object();
            EXPECT_EQ(result.at("total"), kTasks);
            if (const auto* list = result.if_contains(section)) {
                for (const auto& row : list->as_array()) {
                    ++rows;
                    ids.insert(std::string(row.at("taskId").as_string()));
                    if (section == "queue") {
                        const auto order = row.at("order").to_number<std::int64_t>();
                        EXPECT_GE(order, last_order);
                        last_order = order;
                    }
                }
            }
            const auto* next = result.if_contains("nextCursor");
            if (next == nullptr || next->is_null()) break;
            cursor = *next;
        }
        EXPECT_EQ(rows, kTasks) << section;
        EXPECT_EQ(ids.size(), kTasks) << section;
    }
}

TEST(AgentMethods, AnEngineTableOfSeveralPagesIsLoadedWholeAndServedAgainInPages) {
    expect_table_loaded_whole_and_served_in_pages(R"({"seedTasks":4500})");
}

TEST(AgentMethods, AnEngineTableWhoseCursorsAreWrittenWithEscapesIsLoadedWhole) {
    // The next page is asked for from a page's text before the page is read; cursors the text
    // writes escaped are asked for once the page is read.
    expect_table_loaded_whole_and_served_in_pages(R"({"seedTasks":4500,"quotedCursors":true})");
}

TEST(AgentMethods, PowerOffArmedDuringADownloadCountsDownAndEndsInTheDryRun) {
    // The stand-in engine reports its load as tasks change, as a real engine does.
    TempDir scenario_dir;
    const auto scenario = scenario_dir.path() / "scenario.json";
    std::ofstream(scenario) << R"({"reportLoad":true})";
    RunningAgent agent({}, {{"QUORVALE_SHUTDOWN_DRY_RUN", ""}, {"QUORVALE_DAEMON_SCENARIO", scenario.string()}});
    ASSERT_TRUE(agent.engine_up()) << agent.dirs.log();
    WsTestClient& client = *agent.client;
    const AgentDirs& dirs = agent.dirs;
    std::int64_t id = 3;
    EXPECT_EQ(client.call(++id, "agent.power.arm", boost::json::object{{"delaySecs", 1}}).at("result"),
              (boost::json::object{{"armed", false}}))
        << "nothing is downloading yet";

    const auto created = client.call(
        ++id, "daemon.task.create",
        boost::json::object{{"request", boost::json::object{{"url", "https://downloads.example/big.iso"}}},
                            {"unattended", true}});
    ASSERT_EQ(error_code_of(created), "") << boost::json::serialize(created);
    // Arming takes once the engine's load shows the download as active.
    ASSERT_TRUE(eventually([&] {
        const auto armed = client.call(++id, "agent.power.arm", boost::json::object{{"delaySecs", 1}});
        return armed.at("result") == boost::json::value(boost::json::object{{"armed", true}});
    })) << dirs.log();
    const auto snapshot = client.call(++id, "system.snapshot");
    EXPECT_NE(boost::json::serialize(snapshot).find(R"("armedDelaySecs":1)"), std::string::npos)
        << boost::json::serialize(snapshot);

    // The download ends, the countdown runs out, and the dry run stands in for the power-off.
    ASSERT_TRUE(wait_for_file_text(dirs.log_path().string(), "shutdown dry-run: would power off now", kStartLimit))
        << dirs.log();
    const std::string log = dirs.log();
    const auto at = log.find("quorvale_agent::power: shutdown dry-run: would power off now");
    ASSERT_NE(at, std::string::npos) << log;
    const auto newline = log.rfind('\n', at);
    const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
    const std::string line = log.substr(start, at - start);  // what the line holds before the event
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    EXPECT_EQ(log.find("all downloads finished: powering off"), std::string::npos) << log;
    EXPECT_EQ(client.call(++id, "agent.power.disarm").at("result"), (boost::json::object{{"ok", true}}));
}

TEST(AgentMethods, WithoutADisplayTheAgentSaysSoAndQuitsOnceIdleAfterTheDesktopUiLeaves) {
    AgentDirs dirs;
    // The agent lives past the first update check; a build without test hooks would ask the real sites.
    std::filesystem::create_directories(dirs.agent_dir());
    std::ofstream(dirs.agent_dir() / "agent-state.json")
        << R"({"preferences":{"revision":1,"values":{"general.auto_check_update":false}}})";
    auto env = dirs.env();
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    // The desktop UI the login start opens stays longer than the idle limit, then leaves.
    env["QUORVALE_DESKTOP_STAY_MS"] = "17000";
    ChildProcess process(QUORVALE_AGENT_BINARY, {"--autostart"}, env);
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_NE(port, 0) << dirs.log();
    EXPECT_NE(dirs.log().find("tray unavailable; running without tray reason=noDisplay"), std::string::npos) << dirs.log();
    {
        WsTestClient client(port, bearer(dirs.token()));
        ASSERT_TRUE(client.upgraded());
        client.hello();
        const auto snapshot = boost::json::serialize(client.call(2, "system.snapshot"));
        EXPECT_NE(snapshot.find(R"("trayAvailable":false)"), std::string::npos) << snapshot;
        EXPECT_NE(snapshot.find(R"("trayUnavailableReason":"noDisplay")"), std::string::npos) << snapshot;
    }

    // While the desktop UI is connected the agent stays: it is still there to release the
    // subscription when the desktop UI leaves, after more than the idle limit.
    ASSERT_TRUE(eventually([&] { return occurrences(engine_stderr(dirs), kTaken) >= 1; })) << dirs.log();
    ASSERT_TRUE(eventually([&] { return occurrences(engine_stderr(dirs), kReleased) >= 1; }, std::chrono::seconds(60)))
        << engine_stderr(dirs) << dirs.log();
    // Then nothing keeps it: it quits by itself once idle.
    EXPECT_EQ(process.wait_exit(std::chrono::seconds(60)), 0) << dirs.log();
    EXPECT_NE(dirs.log().find("no UI and no pending work outside tray residency: quitting"), std::string::npos)
        << dirs.log();
}

TEST(AgentMethods, WithADisplayButNoTrayTheHotkeysRunOnTheTrayHost) {
    AgentDirs dirs;
    auto env = dirs.env();
    env["DISPLAY"] = ":99";
    ChildProcess process(QUORVALE_AGENT_BINARY, {}, env);
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_NE(port, 0) << dirs.log();
    EXPECT_NE(dirs.log().find("tray unavailable; running without tray reason=noHost"), std::string::npos) << dirs.log();
    WsTestClient client(port, bearer(dirs.token()));
    ASSERT_TRUE(client.upgraded());
    client.hello();
    ASSERT_TRUE(eventually([&] { return engine_linked(client); })) << dirs.log();
    const auto snapshot = boost::json::serialize(client.call(3, "system.snapshot"));
    EXPECT_NE(snapshot.find(R"("trayUnavailableReason":"noHost")"), std::string::npos) << snapshot;
    // The shell found the host's event loop to run global hotkeys on.
    EXPECT_EQ(dirs.log().find("global hotkey backend unavailable"), std::string::npos) << dirs.log();

    process.signal(SIGTERM);
    EXPECT_EQ(process.wait_exit(kStartLimit), 0) << process.stderr_text() << dirs.log();
}

TEST(AgentMethods, APortChangeMovesNewClientsToTheNewPort) {
    AgentDirs dirs;
    std::filesystem::create_directories(dirs.agent_dir());
    // The port comes from the saved settings, so the user may change it.
    std::ofstream(dirs.agent_dir() / "agent-state.json") << R"({"gateway":{"port":)" << free_loopback_port() << "}}";
    auto env = dirs.env();
    env.erase("QUORVALE_AGENT_BIND");
    ChildProcess process(QUORVALE_AGENT_BINARY, {}, env);
    const std::uint16_t old_port = dirs.wait_for_port();
    ASSERT_NE(old_port, 0) << dirs.log();
    WsTestClient client(old_port, bearer(dirs.token()));
    ASSERT_TRUE(client.upgraded()) << client.status();
    client.hello();

    std::uint16_t new_port = free_loopback_port();
    const auto patched = client.call(3, "agent.gateway.patch", boost::json::object{{"port", new_port}});
    ASSERT_EQ(error_code_of(patched), "") << boost::json::serialize(patched) << dirs.log();
    EXPECT_EQ(patched.at("result").at("port"), boost::json::value(new_port));
    EXPECT_EQ(dirs.wait_for_port_change(old_port), new_port);

    WsTestClient moved(new_port, bearer(dirs.token()));
    EXPECT_TRUE(moved.upgraded()) << moved.status();
    WsTestClient stale(old_port, bearer(dirs.token()));
    EXPECT_FALSE(stale.upgraded());

    process.signal(SIGTERM);
    EXPECT_EQ(process.wait_exit(kStartLimit), 0) << process.stderr_text() << dirs.log();
}

TEST(AgentMethods, AnAccessKeyChangeAdmitsTheNewKeyAndRefusesTheOld) {
    AgentDirs dirs;
    auto env = dirs.env();
    env.erase("QUORVALE_AGENT_BIND");
    env["QUORVALE_BIND"] = "127.0.0.1:0";
    const std::string old_key = "first-key-1234";
    const std::string new_key = "second-key-5678";
    env["QUORVALE_TOKEN"] = old_key;
    ChildProcess process(QUORVALE_AGENT_BINARY, {"--server"}, env);
    ASSERT_TRUE(process.wait_for_stderr("quorvale-agent gateway listening", kStartLimit)) << process.stderr_text();
    std::smatch match;
    const std::string text = process.stderr_text();
    ASSERT_TRUE(std::regex_search(text, match, std::regex(R"(gateway listening address=127\.0\.0\.1:([0-9]+))")));
    const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));

    // The configured key is taken once the engine is ready.
    std::unique_ptr<WsTestClient> client;
    ASSERT_TRUE(eventually([&] {
        client = std::make_unique<WsTestClient>(port, bearer(old_key));
        return client->upgraded();
    })) << process.stderr_text();
    client->hello();

    const auto patched = client->call(3, "agent.gateway.patch", boost::json::object{{"userToken", new_key}});
    ASSERT_EQ(error_code_of(patched), "") << boost::json::serialize(patched);
    // The connection that changed the key stays; new ones need the new key.
    EXPECT_EQ(error_code_of(client->call(4, "agent.gateway.get")), "");

    WsTestClient with_new(port, bearer(new_key));
    EXPECT_TRUE(with_new.upgraded()) << with_new.status();
    WsTestClient with_old(port, bearer(old_key));
    EXPECT_FALSE(with_old.upgraded());
    EXPECT_EQ(with_old.status(), 401u);

    process.signal(SIGTERM);
    EXPECT_EQ(process.wait_exit(kStartLimit), 0) << process.stderr_text();
}

}  // namespace
}  // namespace quorvale::e2e
