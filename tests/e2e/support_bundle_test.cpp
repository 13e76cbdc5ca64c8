// The support bundle of the running agent: agent.diagnostics.exportLogs in tray mode with the
// stand-in engine running and held, the archive read by unzip and Python's zipfile as well as by
// hand, the logs it chooses and cleans, the refused targets, a write that fails, and server
// mode's log download serving the same bundle.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"
#include "relay_exchange.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::Headers;
using agent::gateway::testing::WsTestClient;

// A doctor run inside the export may wait 5 s for probes, and so may each engine call.
constexpr std::chrono::seconds kBundleReadStep{60};

struct BundleEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::string data;
};

std::uint32_t bundle_le(const std::string& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    return value;
}

// The entries in the order their local headers follow one another.
std::vector<BundleEntry> bundle_entries(const std::string& bytes) {
    std::vector<BundleEntry> entries;
    std::size_t at = 0;
    while (at + 30 <= bytes.size() && bundle_le(bytes, at, 4) == 0x04034B50u) {
        BundleEntry entry;
        entry.flags = static_cast<std::uint16_t>(bundle_le(bytes, at + 6, 2));
        entry.method = static_cast<std::uint16_t>(bundle_le(bytes, at + 8, 2));
        const std::uint32_t size = bundle_le(bytes, at + 18, 4);
        const std::uint32_t name_length = bundle_le(bytes, at + 26, 2);
        entry.name = bytes.substr(at + 30, name_length);
        entry.data = bytes.substr(at + 30 + name_length, size);
        at += 30 + name_length + size;
        entries.push_back(std::move(entry));
    }
    return entries;
}

const BundleEntry* bundle_find(const std::vector<BundleEntry>& entries, std::string_view name) {
    for (const auto& entry : entries) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

std::vector<std::string> bundle_names(const std::vector<BundleEntry>& entries, std::string_view prefix = {}) {
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        if (entry.name.starts_with(prefix)) names.push_back(entry.name);
    }
    return names;
}

// unzip's own test of every entry, and Python's zipfile reading each one (stored, UTF-8 names, CRC).
void bundle_expect_tools_accept(const fs::path& archive) {
    ChildProcess unzip("/usr/bin/unzip", {"-tq", archive.string()});
    EXPECT_EQ(unzip.wait_exit(std::chrono::seconds(60)), 0) << "unzip -t " << archive;
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "bad = z.testzip()\n"
        "assert bad is None, bad\n"
        "for i in z.infolist():\n"
        "    assert i.compress_type == zipfile.ZIP_STORED, i.filename\n"
        "    assert i.flag_bits & 0x800, i.filename\n"
        "    z.read(i)\n"
        "sys.stderr.write('zipfile ok %d\\n' % len(z.infolist()))\n";
    ChildProcess python("/usr/bin/python3", {"-c", script, archive.string()});
    EXPECT_EQ(python.wait_exit(std::chrono::seconds(60)), 0) << python.stderr_text();
}

// Every .json member is one JSON document.
void bundle_expect_json_parses(const std::vector<BundleEntry>& entries) {
    std::size_t seen = 0;
    for (const auto& entry : entries) {
        if (!entry.name.ends_with(".json")) continue;
        ++seen;
        boost::system::error_code error;
        (void)json::parse(entry.data, error);
        EXPECT_FALSE(error) << entry.name << " is not JSON (" << error.message() << "):\n" << entry.data;
    }
    EXPECT_GE(seen, 4u);
}

void bundle_set_mtime(const fs::path& path, std::int64_t seconds) {
    const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

void bundle_write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// One secret per sanitising rule, and what stays of its line.
constexpr std::pair<std::string_view, std::string_view> kBundleSecrets[] = {
    {"fetch https://alice:rule1-secret@example.com/x", "fetch https://***@example.com/x"},
    {"POST https://api.example.org/bot12345:rule2-secret/sendMessage", "/bot[REDACTED]/sendMessage"},
    {"GET /cb?access_token=rule3-secret&page=2", "?access_token=[REDACTED]&page=2"},
    {"see https://host/path?rule4-secret-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa now",
     "https://host/path?[QUERY_REDACTED] now"},
    {"Cookie: sid=rule5-secret; x=1", "Cookie: [REDACTED] x=1"},
    {"Authorization: Bearer rule6-secret", "Authorization: [REDACTED]"},
    {"proxy_password = rule7-secret", "proxy_password = [REDACTED]"},
    {"open /home/rule8-secret/Downloads/a.iso", "open /home/***/Downloads/a.iso"},
    {R"(C:\Users\rule9-secret\Downloads)", R"(C:\Users\***\Downloads)"},
};

// Secrets the nine rules missed, each planted in a log line, and what stays of it.
constexpr std::pair<std::string_view, std::string_view> kBundleValueSecrets[] = {
    {"fetch https://bob:at@sign-secret@example.com/y", "fetch https://***@example.com/y"},
    {"GET /cb#access_token=fragment-secret&state=1", "#access_token=[REDACTED]&state=1"},
    {"GET /oauth?code=code-secret&scope=a", "?code=[REDACTED]&scope=a"},
    {"GET /s?sid=sid-secret", "?sid=[REDACTED]"},
    {"X-Api-Key: header-apikey-secret", "X-Api-Key: [REDACTED]"},
    {"sent Bearer barebearer-secret", "sent Bearer [REDACTED]"},
};

// Common secret forms, each planted in a log, with what stays of it and the secret itself.
struct BundleForm {
    std::string_view line;
    std::string_view kept;
    std::string_view secret;
};
constexpr BundleForm kBundleCommonForms[] = {
    {R"(body {"user":"ann","password":"json-pw-value"})", R"("password":"[REDACTED]"})", "json-pw-value"},
    {R"(body "{\"password\":\"escaped-pw-value\"}")", R"({\"password\":\"[REDACTED]\"})", "escaped-pw-value"},
    {"login password=eq-pw-value ok", "password=[REDACTED] ok", "eq-pw-value"},
    {"Password: colon-pw-value", "Password: [REDACTED]", "colon-pw-value"},
    {"mount pwd=pwd-value", "pwd=[REDACTED]", "pwd-value"},
    {"oauth client_secret=client-value&grant=x", "client_secret=[REDACTED]&grant=x", "client-value"},
    {"s3 aws_secret_access_key=aws-key-value", "aws_secret_access_key=[REDACTED]", "aws-key-value"},
    {"{\"token\":\n  \"next-line-json-value\"}", "{\"token\":\n  \"[REDACTED]\"}", "next-line-json-value"},
    {"Cookie: a=1;\n folded-cookie-value=2", "Cookie: [REDACTED]\n [REDACTED]", "folded-cookie-value"},
    {"GET /login?next=%2Fcb%3Ftoken%3Dpct-token-value%26x%3D1", "%3Ftoken%3D[REDACTED]%26x%3D1", "pct-token-value"},
};

// The forms as log lines, and a line that names `key` (the server's own access key) by value
// when there is one.
std::string bundle_common_form_lines(const std::string& key) {
    std::string text;
    for (const auto& form : kBundleCommonForms) text += std::string(form.line) + "\n";
    return key.empty() ? text : text + "client presented " + key + " at start\n";
}

// The cleaned log holds what stays of each form; nothing of a secret or of `key` is anywhere.
void expect_common_forms_gone(const std::string& archive, const std::string& log, const std::string& key) {
    for (const auto& form : kBundleCommonForms) {
        EXPECT_NE(log.find(form.kept), std::string::npos) << form.kept << " in:\n" << log;
        EXPECT_EQ(archive.find(form.secret), std::string::npos) << form.secret;
    }
    if (key.empty()) return;
    EXPECT_NE(log.find("client presented [REDACTED] at start"), std::string::npos) << log;
    EXPECT_EQ(archive.find(key), std::string::npos) << "the server's own key by value";
}

std::string bundle_secret_lines() {
    std::string text;
    for (const auto& [line, kept] : kBundleSecrets) text += std::string(line) + "\n";
    for (const auto& [line, kept] : kBundleValueSecrets) text += std::string(line) + "\n";
    return text;
}

// A tray agent on seeded folders with a desktop client connected throughout.
struct BundleTray : TrayAgent {
    // Preferences that must not leave the machine, beside one that may: one secret by its name,
    // the others by what the value holds (a URL's password, a token in a query or a fragment);
    // and a sync failure that quotes a URL with its password and a bearer token.
    explicit BundleTray(const std::map<std::string, std::string>& extra = {})
        : TrayAgent({.state_json =
                         R"({"deviceId":"dev-1","deviceName":"Bundle Box","preferences":{"revision":3,"values":)"
                         R"({"network.proxy_password":"pref-secret-value","general.locale":"en",)"
                         R"("plugin.api_key":"pref-apikey-secret",)"
                         R"("network.proxy_url":"http://proxyuser:pref-url-secret@proxy.example:8080",)"
                         R"("notify.hook":"https://hooks.example/in?token=pref-query-secret&x=1",)"
                         R"("auth.callback":"https://app.example/cb#access_token=pref-fragment-secret"}},)"
                         R"("sync":{"enabled":false,"revision":0,"dirtyKeys":[],)"
                         R"("lastError":"401 from https://syncuser:sync-error-secret@cloud.example/v1 Bearer sync-bearer-secret"}})",
                     .env = extra}) {
        if (client) client->read_step = kBundleReadStep;
    }
    bool linked() { return client && eventually([&] { return engine_linked(*client); }, std::chrono::seconds(30)); }
    fs::path engine_logs() const { return dirs.engine_data.path() / "logs"; }
    std::string context() const { return dirs.log() + "\n--- stderr ---\n" + (process ? process->stderr_text() : ""); }
};

json::value bundle_export(WsTestClient& client, std::int64_t id, const std::string& target) {
    return client.call(id, "agent.diagnostics.exportLogs", json::object{{"targetPath", target}});
}

TEST(SupportBundle, TrayExportHoldsEveryEntryInOrderWithSecretsTakenOut) {
    BundleTray tray;
    ASSERT_TRUE(tray.linked()) << tray.context();
    const std::int64_t now = ::time(nullptr);

    // The engine's log folder: 22 logs (the newest 20 go in), a 40 MiB one, other files that never do.
    bundle_write(tray.engine_logs() / "secrets.log", bundle_secret_lines());
    bundle_set_mtime(tray.engine_logs() / "secrets.log", now - 100);
    std::string big(40u << 20, 'a');
    const std::string tail_marker = "the very last line\n";
    big.replace(big.size() - tail_marker.size(), tail_marker.size(), tail_marker);
    bundle_write(tray.engine_logs() / "huge.log", big);
    bundle_set_mtime(tray.engine_logs() / "huge.log", now - 200);
    std::vector<std::string> expected_engine_logs{"secrets.log", "huge.log"};
    for (int i = 0; i < 20; ++i) {
        const std::string name = "old.log." + std::to_string(i);
        bundle_write(tray.engine_logs() / name, name + "\n");
        bundle_set_mtime(tray.engine_logs() / name, now - 1000 - i);
        if (expected_engine_logs.size() < 20) expected_engine_logs.push_back(name);
    }
    for (const char* other : {"notes.txt", "engine.log.bak", "engine.log.1.gz"}) {
        bundle_write(tray.engine_logs() / other, "never\n");
        bundle_set_mtime(tray.engine_logs() / other, now);
    }
    fs::create_symlink(tray.engine_logs() / "secrets.log", tray.engine_logs() / "link.log");
    // The agent's folder: a rotated log beside the running ones; a link is never followed.
    bundle_write(tray.dirs.agent_dir() / "logs" / "agent.log.1", "rotated agent line\n");
    bundle_set_mtime(tray.dirs.agent_dir() / "logs" / "agent.log.1", now - 5000);
    fs::create_symlink(tray.engine_logs() / "secrets.log", tray.dirs.agent_dir() / "logs" / "agent-link.log");
    // The bridge's log under the home folder.
    bundle_write(tray.dirs.agent_data.path() / ".local" / "share" / "quorvale" / "quorvale_nmh.log",
                 "relay GET /x?token=bridge-secret ok\n");

    TempDir out;
    const json::value reply = bundle_export(*tray.client, 10, (out.path() / "report").string());
    ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply) << tray.context();
    const fs::path archive = out.path() / "report.zip";
    const auto& result = reply.at("result").as_object();
    EXPECT_EQ(std::vector<std::string>({std::string(result.begin()->key()), std::string((result.begin() + 1)->key())}),
              (std::vector<std::string>{"path", "bytes"}));
    EXPECT_EQ(result.at("path"), json::value(archive.string()));
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(result.at("bytes").to_number<std::uint64_t>(), fs::file_size(archive));
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1) << "no temporary file stays";
    bundle_expect_tools_accept(archive);

    const std::string bytes = read_file(archive.string());
    const auto entries = bundle_entries(bytes);
    const auto names = bundle_names(entries);
    bundle_expect_json_parses(entries);
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"agent/diagnostics.json", "agent/summary.json", "daemon/describe.json",
                                        "daemon/snapshot.json"}));
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.method, 0) << entry.name;
        EXPECT_EQ(entry.flags, 0x0800) << entry.name;
    }

    // The doctor report and the summary, pretty with a final line feed.
    const auto* diagnostics = bundle_find(entries, "agent/diagnostics.json");
    ASSERT_NE(diagnostics, nullptr);
    EXPECT_TRUE(diagnostics->data.starts_with("{\n  \"generatedAtUnixMs\": ")) << diagnostics->data.substr(0, 80);
    EXPECT_TRUE(diagnostics->data.ends_with("}\n"));
    const auto* summary_entry = bundle_find(entries, "agent/summary.json");
    ASSERT_NE(summary_entry, nullptr);
    const json::value summary = json::parse(summary_entry->data);
    std::vector<std::string> members;
    for (const auto& member : summary.as_object()) members.emplace_back(member.key());
    EXPECT_EQ(members, (std::vector<std::string>{"appVersion", "platform", "dataDir", "daemonRpcUrl", "deviceId",
                                                 "deviceName", "devicePlatform", "signedIn", "gateway", "sync",
                                                 "preferences", "linkedDevices", "remoteTasks", "ipcEndpoint"}));
    EXPECT_EQ(summary.at("dataDir"), json::value(tray.dirs.agent_dir().string()));
    EXPECT_EQ(summary.at("deviceName"), json::value("Bundle Box"));
    EXPECT_EQ(summary.at("signedIn"), json::value(false));
    EXPECT_EQ(summary.at("linkedDevices"), json::value(0));
    EXPECT_EQ(summary.at("preferences").at("values").at("network.proxy_password"), json::value("***"));
    EXPECT_EQ(summary.at("preferences").at("values").at("general.locale"), json::value("en"));
    EXPECT_EQ(bytes.find("pref-secret-value"), std::string::npos) << "the secret preference is nowhere in the archive";

    // The engine's description and its export, masked and cleaned.
    const auto* describe = bundle_find(entries, "daemon/describe.json");
    ASSERT_NE(describe, nullptr);
    EXPECT_EQ(json::parse(describe->data).at("logDir"), json::value(tray.engine_logs().string()));
    const auto* snapshot = bundle_find(entries, "daemon/snapshot.json");
    ASSERT_NE(snapshot, nullptr);
    // Masked by name, and every string value cleaned as text: the JSON around them stays JSON.
    for (const char* kept : {"\"proxy_password\": \"***\"", "\"rpcToken\": \"***\"", "\"webhook.endpoints\": \"***\"",
                             "\"webhook.endpoints2\": [\n      \"https://hooks.example/kept\"\n    ]",
                             "\"downloadDir\": \"/home/***/Downloads\"", "\"Set-Cookie\": \"***\"",
                             "https://***@tracker.example/announce?passkey=[REDACTED]"}) {
        EXPECT_NE(snapshot->data.find(kept), std::string::npos) << kept << " in:\n" << snapshot->data;
    }
    for (const char* secret : {"engine-proxy-secret", "engine-rpc-token-value", "engine-hook-secret", "engine-cookie-secret",
                               "engine-url-secret", "engine-pass-secret", "engineuser"}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }

    // The logs: chosen and ordered by time, every rule's secret gone, the big one cut.
    EXPECT_EQ(bundle_names(entries, "daemon/logs/"), [&] {
        std::vector<std::string> expected;
        for (const auto& name : expected_engine_logs) expected.push_back("daemon/logs/" + name);
        return expected;
    }());
    const auto* secrets = bundle_find(entries, "daemon/logs/secrets.log");
    ASSERT_NE(secrets, nullptr);
    for (const auto& [line, kept] : kBundleSecrets) {
        EXPECT_NE(secrets->data.find(kept), std::string::npos) << kept << " in:\n" << secrets->data;
    }
    for (int rule = 1; rule <= 9; ++rule) {
        const std::string secret = "rule" + std::to_string(rule) + "-secret";
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }
    for (const auto& [line, kept] : kBundleValueSecrets) {
        EXPECT_NE(secrets->data.find(kept), std::string::npos) << kept << " in:\n" << secrets->data;
    }
    // Nothing of a secret planted anywhere, in the state or the logs, reaches the archive.
    for (const char* secret : {"sign-secret", "fragment-secret", "code-secret", "sid-secret", "header-apikey-secret",
                               "barebearer-secret", "pref-apikey-secret", "pref-url-secret", "pref-query-secret",
                               "pref-fragment-secret", "sync-error-secret", "sync-bearer-secret", "proxyuser", "syncuser"}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(summary.at("preferences").at("values").at("plugin.api_key"), json::value("***"));
    EXPECT_EQ(summary.at("sync").at("lastError"),
              json::value("401 from https://***@cloud.example/v1 Bearer [REDACTED]"));
    const auto* huge = bundle_find(entries, "daemon/logs/huge.log");
    ASSERT_NE(huge, nullptr);
    const std::string cut = "[truncated: first 8388608 bytes omitted]\n";
    EXPECT_EQ(huge->data.size(), cut.size() + (32u << 20));
    EXPECT_TRUE(huge->data.starts_with(cut));
    EXPECT_TRUE(huge->data.ends_with(tail_marker));
    const auto agent_logs = bundle_names(entries, "agent/logs/");
    for (const char* name : {"agent/logs/agent.log", "agent/logs/agent.log.1", "agent/logs/vezazazoz.stderr.log"}) {
        EXPECT_EQ(std::count(agent_logs.begin(), agent_logs.end(), name), 1) << name;
    }
    EXPECT_EQ(agent_logs.back(), "agent/logs/agent.log.1") << "the oldest last";
    EXPECT_EQ(std::count(agent_logs.begin(), agent_logs.end(), "agent/logs/agent-link.log"), 0);
    EXPECT_EQ(names.back(), "nmh/quorvale_nmh.log");
    // The relay notes its own starts (the doctor's relay probe among them) after what was planted.
    EXPECT_TRUE(bundle_find(entries, "nmh/quorvale_nmh.log")->data.starts_with("relay GET /x?token=[REDACTED] ok\n"));

    // The log folders a client is told about.
    const json::value paths = tray.client->call(11, "agent.diagnostics.logPaths");
    EXPECT_EQ(paths.at("result"), (json::value{{"agentLogDir", (tray.dirs.agent_dir() / "logs").string()},
                                               {"daemonLogDir", tray.engine_logs().string()}}))
        << json::serialize(paths);
}

TEST(SupportBundle, RefusedTargetsAndAFailedWriteLeaveNothingBehind) {
    BundleTray tray;
    ASSERT_TRUE(tray.linked()) << tray.context();
    TempDir out;
    fs::create_directory(out.path() / "folder");
    const std::pair<std::string, std::string> refused[] = {
        {"  \t", "exportLogs targetPath contains control characters"},
        {"   ", "exportLogs requires targetPath"},
        {out.path().string() + "/", "exportLogs targetPath must name a file"},
        {(out.path() / "folder").string(), "exportLogs targetPath must name a file"},
    };
    std::int64_t id = 20;
    for (const auto& [target, text] : refused) {
        const json::value reply = bundle_export(*tray.client, ++id, target);
        ASSERT_TRUE(reply.as_object().contains("error")) << json::serialize(reply);
        EXPECT_EQ(reply.at("error").at("message"), json::value("agent RPC failed"));
        EXPECT_EQ(reply.at("error").at("data").at("code"), json::value("invalidArgument")) << text;
        EXPECT_TRUE(wait_for_file_text(tray.dirs.log_path().string(), "invalid diagnostic repair: " + text))
            << text << "\n" << tray.context();
    }

    // The temporary name is taken by a folder with something in it: opening it fails, and so
    // does removing it; the target is never made.
    const fs::path blocked = out.path() / ("report.zip." + std::to_string(tray.process->pid()) + ".tmp");
    fs::create_directories(blocked / "inside");
    const json::value reply = bundle_export(*tray.client, ++id, (out.path() / "report").string());
    ASSERT_TRUE(reply.as_object().contains("error")) << json::serialize(reply);
    EXPECT_EQ(reply.at("error").at("data").at("code"), json::value("internal"));
    EXPECT_TRUE(wait_for_file_text(tray.dirs.log_path().string(), "diagnostic I/O failed: ")) << tray.context();
    EXPECT_TRUE(wait_for_file_text(tray.dirs.log_path().string(), "failed to remove log export temporary file"))
        << tray.context();
    EXPECT_FALSE(fs::exists(out.path() / "report.zip"));
    EXPECT_TRUE(fs::exists(blocked / "inside")) << "a folder is never removed as the temporary file";

    // A file where a parent folder should be: nothing is written at all.
    bundle_write(out.path() / "plain", "file");
    const json::value no_parent = bundle_export(*tray.client, ++id, (out.path() / "plain" / "x").string());
    ASSERT_TRUE(no_parent.as_object().contains("error")) << json::serialize(no_parent);
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 3)
        << "folder, plain and the blocked temporary name, nothing else";
}

TEST(SupportBundle, AHeldEngineGivesTheUnreachableEntriesAndNoEngineLogs) {
    TempDir bin;
    BundleTray tray({{"QUORVALE_DAEMON_BIN", held_engine_launcher(bin.path()).string()}});
    ASSERT_TRUE(tray.linked()) << tray.context();
    bundle_write(tray.engine_logs() / "engine.log", "engine line\n");
    const pid_t engine = find_engine(tray.dirs.engine_data.path());
    ASSERT_GT(engine, 0);
    ::kill(engine, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !engine_linked(*tray.client); })) << tray.context();

    TempDir out;
    const json::value reply = bundle_export(*tray.client, 30, (out.path() / "held.ZIP").string());
    ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply) << tray.context();
    EXPECT_EQ(reply.at("result").at("path"), json::value((out.path() / "held.ZIP").string()));
    bundle_expect_tools_accept(out.path() / "held.ZIP");
    const auto entries = bundle_entries(read_file((out.path() / "held.ZIP").string()));
    const auto* describe = bundle_find(entries, "daemon/describe.json");
    ASSERT_NE(describe, nullptr);
    EXPECT_EQ(describe->data, "{\"error\":\"daemon unreachable\"}\n");
    EXPECT_EQ(describe->data.size(), 31u);
    const auto* snapshot = bundle_find(entries, "daemon/snapshot.json");
    ASSERT_NE(snapshot, nullptr);
    EXPECT_TRUE(snapshot->data.starts_with("{\"error\":\"daemon diagnostic RPC failed: ")) << snapshot->data;
    EXPECT_TRUE(snapshot->data.ends_with("}\n"));
    EXPECT_TRUE(bundle_names(entries, "daemon/logs/").empty());
    EXPECT_TRUE(wait_for_file_text(tray.dirs.log_path().string(), "daemon log export unavailable")) << tray.context();

    const json::value paths = tray.client->call(31, "agent.diagnostics.logPaths");
    EXPECT_EQ(paths.at("result").at("daemonLogDir"), json::value("")) << json::serialize(paths);
}

// GET /api/web/logs/export with the server's key, tried until it answers 200 (the engine may still
// be starting); the last answer.
agent::gateway::testing::HttpReply bundle_server_download(const ServerProcess& server, const std::string& key) {
    agent::gateway::testing::HttpReply reply;
    eventually(
        [&] {
            reply = server.call("GET", "/api/web/logs/export", Headers{{"Authorization", "Bearer " + key}}, {},
                                std::chrono::seconds(30));
            return reply.status == 200;
        },
        std::chrono::seconds(60));
    return reply;
}

TEST(SupportBundle, ServerModeDownloadServesTheBundle) {
    AgentDirs dirs;
    const std::string key = "bundle-server-key1";
    ServerProcess server(dirs, {{"QUORVALE_TOKEN", key}});
    ASSERT_NE(server.port, 0) << dirs.log();
    bundle_write(dirs.agent_dir() / "logs" / "agent.log.1", "GET /?sig=server-secret\n");
    const agent::gateway::testing::HttpReply reply = bundle_server_download(server, key);
    ASSERT_EQ(reply.status, 200u) << reply.body << "\n" << dirs.log() << server.process->stderr_text();
    const auto entries = bundle_entries(reply.body);
    const auto names = bundle_names(entries);
    ASSERT_GE(names.size(), 4u) << reply.body.substr(0, 100);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"agent/diagnostics.json", "agent/summary.json", "daemon/describe.json",
                                        "daemon/snapshot.json"}));
    const auto* rotated = bundle_find(entries, "agent/logs/agent.log.1");
    ASSERT_NE(rotated, nullptr);
    EXPECT_EQ(rotated->data, "GET /?sig=[REDACTED]\n");
    // A server logs to standard error only: the bundle says it holds no agent log and where it went.
    const auto* note = bundle_find(entries, "agent/logs/NO-AGENT-LOG.txt");
    ASSERT_NE(note, nullptr) << "a server's bundle says it holds no agent log";
    EXPECT_NE(note->data.find("standard error only"), std::string::npos) << note->data;
    for (const auto& entry : fs::directory_iterator(dirs.agent_dir())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("log-export-")) << entry.path();
    }
}

// Every common secret form planted in the agent's, the engine's and the bridge's logs is gone from
// the bundle.
TEST(SupportBundle, TrayExportTakesOutCommonSecretForms) {
    BundleTray tray;
    ASSERT_TRUE(tray.linked()) << tray.context();
    // A tray agent has no access key of its own: the forms alone.
    const std::string token;
    const std::string lines = bundle_common_form_lines(token);
    bundle_write(tray.engine_logs() / "forms.log", lines);
    bundle_write(tray.dirs.agent_dir() / "logs" / "agent.log.1", lines);
    bundle_write(tray.dirs.agent_data.path() / ".local" / "share" / "quorvale" / "quorvale_nmh.log", lines);

    TempDir out;
    const json::value reply = bundle_export(*tray.client, 10, (out.path() / "forms").string());
    ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply) << tray.context();
    const std::string bytes = read_file((out.path() / "forms.zip").string());
    const auto entries = bundle_entries(bytes);
    bundle_expect_json_parses(entries);
    for (const char* name : {"daemon/logs/forms.log", "agent/logs/agent.log.1", "nmh/quorvale_nmh.log"}) {
        SCOPED_TRACE(name);
        const auto* log = bundle_find(entries, name);
        ASSERT_NE(log, nullptr);
        expect_common_forms_gone(bytes, log->data, token);
    }
}

// The relay keeps its log where the bundle looks for it: a browser's start of the relay is there.
TEST(SupportBundle, TheRelaysOwnLogIsInTheBundle) {
    BundleTray tray;
    ASSERT_TRUE(tray.linked()) << tray.context();
    TempDir work;
    const std::string answer = relay_exchange(QUORVALE_NMH_BINARY, tray.dirs.agent_data.path(), work.path(), {});
    EXPECT_EQ(answer.find("relay failed"), std::string::npos) << answer;
    const fs::path log = tray.dirs.agent_data.path() / ".local" / "share" / "quorvale" / "quorvale_nmh.log";
    ASSERT_TRUE(fs::is_regular_file(log));
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const json::value reply = bundle_export(*tray.client, 10, (work.path() / "relay").string());
    ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply) << tray.context();
    const auto entries = bundle_entries(read_file((work.path() / "relay.zip").string()));
    const auto* entry = bundle_find(entries, "nmh/quorvale_nmh.log");
    ASSERT_NE(entry, nullptr) << "the relay wrote no log the bundle found";
    EXPECT_NE(entry->data.find("started for chrome-extension://hcbmofpknjgldaiepkbofgnmcjdlhkpa/"), std::string::npos)
        << entry->data;
    EXPECT_NE(entry->data.find("ended: the agent closed the connection"), std::string::npos) << entry->data;
}

// The server's log download cleans the same forms, and its own access key by value.
TEST(SupportBundle, ServerDownloadTakesOutCommonSecretFormsAndTheAccessKey) {
    AgentDirs dirs;
    const std::string key = "bundle-forms-access-key-77";
    ServerProcess server(dirs, {{"QUORVALE_TOKEN", key}});
    ASSERT_NE(server.port, 0) << dirs.log();
    bundle_write(dirs.agent_dir() / "logs" / "agent.log.1", bundle_common_form_lines(key));
    const agent::gateway::testing::HttpReply reply = bundle_server_download(server, key);
    ASSERT_EQ(reply.status, 200u) << reply.body << "\n" << dirs.log() << server.process->stderr_text();
    const auto entries = bundle_entries(reply.body);
    bundle_expect_json_parses(entries);
    const auto* log = bundle_find(entries, "agent/logs/agent.log.1");
    ASSERT_NE(log, nullptr);
    expect_common_forms_gone(reply.body, log->data, key);
}

// What one raw download of the log export gave: the status, the body's length and its two ends.
struct BundleDownload {
    int status = 0;
    std::string head;  // the reply head
    std::uint64_t body_bytes = 0;
    std::string first;  // the body's first bytes
    std::string last;   // and its last 22 (a ZIP's end record)
};

// GET /api/web/logs/export over a plain socket, the body counted and dropped as it comes.
BundleDownload bundle_download(std::uint16_t port, const std::string& key) {
    BundleDownload out;
    const int fd = connect_loopback(port, std::chrono::seconds(300));
    if (fd < 0) return out;
    const std::string request = "GET /api/web/logs/export HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + key + "\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, request)) {
        ::close(fd);
        return out;
    }
    std::string pending;
    bool in_body = false;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
        if (!in_body) {
            pending.append(piece);
            const auto end = pending.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            out.head = pending.substr(0, end);
            if (out.head.size() > 12) out.status = std::atoi(out.head.c_str() + 9);
            piece = std::string_view(pending).substr(end + 4);
            in_body = true;
        }
        out.body_bytes += piece.size();
        if (out.first.size() < 4) out.first.append(piece.substr(0, 4 - out.first.size()));
        out.last.append(piece);
        if (out.last.size() > 22) out.last.erase(0, out.last.size() - 22);
        if (!pending.empty()) pending.clear();
    }
    ::close(fd);
    return out;
}

std::uint64_t bundle_status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return 0;
}

TEST(SupportBundle, TheBridgeLogIsTakenOnlyAsARegularFileOfItsFolder) {
    AgentDirs dirs;
    const std::string key = "bundle-bridge-key1";
    ServerProcess server(dirs, {{"QUORVALE_TOKEN", key}});
    ASSERT_NE(server.port, 0) << dirs.log();
    const fs::path folder = dirs.agent_data.path() / ".local" / "share" / "quorvale";
    const fs::path bridge = folder / "quorvale_nmh.log";
    fs::create_directories(folder);
    TempDir elsewhere;
    bundle_write(elsewhere.path() / "shadow", "root:outside-file-secret:19000:0:99999:7:::\n");
    ASSERT_EQ(::mkfifo((elsewhere.path() / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((elsewhere.path() / "plain-fifo").c_str(), 0600), 0);
    const struct {
        const char* what;
        fs::path target;  // what the bridge log's name is made to be
        bool link;
    } rows[] = {
        {"a link to a FIFO", elsewhere.path() / "fifo", true},
        {"a link to /dev/zero", "/dev/zero", true},
        {"a link to a file outside", elsewhere.path() / "shadow", true},
        {"a FIFO itself", elsewhere.path() / "plain-fifo", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(bridge);
        if (row.link) {
            fs::create_symlink(row.target, bridge);
        } else {
            ASSERT_EQ(::mkfifo(bridge.c_str(), 0600), 0);
        }
        const auto started = std::chrono::steady_clock::now();
        agent::gateway::testing::HttpReply reply;
        ASSERT_TRUE(eventually(
            [&] {
                reply = server.call("GET", "/api/web/logs/export", Headers{{"Authorization", "Bearer " + key}}, {},
                                    std::chrono::seconds(60));
                return reply.status == 200;
            },
            std::chrono::seconds(120)))
            << reply.status << "\n" << dirs.log() << server.process->stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        const auto entries = bundle_entries(reply.body);
        EXPECT_EQ(bundle_find(entries, "nmh/quorvale_nmh.log"), nullptr);
        EXPECT_EQ(reply.body.find("outside-file-secret"), std::string::npos);
        EXPECT_LT(reply.body.size(), 64u << 20) << "nothing of an endless device";
        bundle_expect_json_parses(entries);
    }
    // A regular file in its place is taken again.
    fs::remove(bridge);
    bundle_write(bridge, "relay line\n");
    const auto regular = server.call("GET", "/api/web/logs/export", Headers{{"Authorization", "Bearer " + key}}, {},
                                     std::chrono::seconds(60));
    ASSERT_EQ(regular.status, 200);
    const auto regular_entries = bundle_entries(regular.body);
    const auto* taken = bundle_find(regular_entries, "nmh/quorvale_nmh.log");
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->data, "relay line\n");
    // Nothing hangs: the agent stops on SIGTERM as always.
    server.process->signal(SIGTERM);
    EXPECT_EQ(server.process->wait_exit(kStartLimit), std::optional<int>(0)) << server.process->stderr_text();
}

TEST(SupportBundle, ServerModeSendsSixHundredMegabytesOfLogsInFlatMemoryOneExportAtATime) {
    AgentDirs dirs;
    const std::string key = "bundle-large-key1";
    std::map<std::string, std::string> extra{{"QUORVALE_TOKEN", key}};
#if defined(QUORVALE_SANITIZED)
    // Freed memory held back in the sanitizer's quarantine would read as memory the agent holds.
    extra["ASAN_OPTIONS"] = "detect_leaks=1:quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
#endif
    ServerProcess server(dirs, extra);
    ASSERT_NE(server.port, 0) << dirs.log();
    // Twenty logs of 32 MiB: all of each is taken.
    std::string line(99, 'l');
    line += '\n';
    std::string log;
    log.reserve(32u << 20);
    while (log.size() + line.size() <= (32u << 20)) log += line;
    log.resize(32u << 20, '\n');
    const std::int64_t now = ::time(nullptr);
    for (int i = 0; i < 20; ++i) {
        const fs::path path = dirs.agent_dir() / "logs" / ("big.log." + std::to_string(i));
        bundle_write(path, log);
        bundle_set_mtime(path, now + 100 - i);
    }
    log.clear();
    log.shrink_to_fit();
    const pid_t pid = server.process->pid();
    const std::uint64_t before = bundle_status_kib(pid, "VmHWM");

    BundleDownload first;
    std::thread downloading([&] { first = bundle_download(server.port, key); });
    // While the first export runs, a second one is refused with a reason, never run beside it.
    const bool running = eventually(
        [&] {
            for (const auto& entry : fs::directory_iterator(dirs.agent_dir())) {
                if (entry.path().filename().string().starts_with("log-export-")) return true;
            }
            return false;
        },
        std::chrono::seconds(120));
    const auto second = server.call("GET", "/api/web/logs/export", Headers{{"Authorization", "Bearer " + key}}, {},
                                    std::chrono::seconds(60));
    downloading.join();
    ASSERT_TRUE(running);
    EXPECT_EQ(second.status, 503) << second.body;
    EXPECT_NE(second.body.find("another log export is running"), std::string::npos) << second.body;

    ASSERT_EQ(first.status, 200) << first.head << "\n" << server.process->stderr_text();
    EXPECT_GT(first.body_bytes, 20ull * (32u << 20));
    std::string head = first.head;
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(head.find("content-length: " + std::to_string(first.body_bytes)), std::string::npos) << first.head;
    EXPECT_EQ(first.first, "PK\x03\x04");
    EXPECT_EQ(first.last.substr(0, 4), "PK\x05\x06");
    const std::uint64_t peak = bundle_status_kib(pid, "VmHWM");
    EXPECT_LT(peak - before, 100u * 1024u) << "peak " << peak << " KiB, " << before << " KiB before the export";
    for (const auto& entry : fs::directory_iterator(dirs.agent_dir())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("log-export-")) << entry.path();
    }
}

}  // namespace
}  // namespace quorvale::e2e
