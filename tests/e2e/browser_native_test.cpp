// A real browser reaches the agent: headless Chromium, with a small unpacked extension of the
// tests, connects to the host the agent registered and gets the bridge's answer to a ping through
// the launcher script and the relay. Skipped, with the reason, where no Chromium is installed or
// this Chromium does not run unpacked extensions headless.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The extension's public key fixes its ID, and so its origin, whatever folder it is loaded from:
// the ID is the first 128 bits of the key's SHA-256, each hex digit written as a letter a..p.
constexpr std::string_view kBrowserNativeKey =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAoJFJtLCuMKldFxtK926AYJjoI3JSY+nca6nnj167ECmI3rpL/afg"
    "aPumvAxU/PVWeJFTbO6IIblQ3ggJHI0SeIcVdi2GD3QlsIfVc5nsbDhKmlbyvZwD2ft8pPWWACLv3ftlEIiNbDOjyMFeXgTc"
    "xGOzUTRANC1/xHsnqE5JuPo67O/rAKUoJMebN4pcCgYg9ZdnP9vuGzWszF6MSFwpbuRstYef9OLQMjYDkVrYCtWOkXetD6Y7"
    "GaPK2orrZDl6vvt/ZCgfS+Qr8wqj3hBQe15G8QjaVOXSRt0wHj5aF2W4hd2JnaHD5ilz007tM1d39/6986cdos6SB0PXQ7nh"
    "gQIDAQAB";
constexpr std::string_view kBrowserNativeOrigin = "chrome-extension://eaamambpjfbpiojcdcfjlnljakndbgbe/";

// The extension: its worker says it runs, asks the native host `host` for a ping, and prints the
// answers and the end of the connection to the console, which Chromium copies to its stderr.
void browser_native_write_extension(const fs::path& dir, const std::string& host) {
    fs::create_directories(dir);
    const json::object manifest{{"manifest_version", 3},
                                {"name", "native ping"},
                                {"version", "1"},
                                {"key", std::string(kBrowserNativeKey)},
                                {"permissions", json::array{"nativeMessaging"}},
                                {"background", json::object{{"service_worker", "worker.js"}}}};
    test_files::write_file(dir / "manifest.json", json::serialize(manifest));
    test_files::write_file(dir / "worker.js",
                           "console.log('NATIVE-PING started');\n"
                           "const port = chrome.runtime.connectNative(" + json::serialize(json::value(host)) + ");\n"
                           "port.onMessage.addListener((m) => console.log('NATIVE-PING reply ' + JSON.stringify(m)));\n"
                           "port.onDisconnect.addListener(() => console.log('NATIVE-PING closed ' +\n"
                           "    (chrome.runtime.lastError ? chrome.runtime.lastError.message : '')));\n"
                           "port.postMessage({action: 'ping', msg_id: 7});\n");
}

std::optional<fs::path> browser_native_chromium() {
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(candidate, X_OK) == 0) return fs::path(candidate);
    }
    return std::nullopt;
}

TEST(BrowserNative, HeadlessChromiumGetsTheBridgesPingAnswerThroughTheRegisteredHost) {
    const auto chromium = browser_native_chromium();
    if (!chromium) GTEST_SKIP() << "no Chromium is installed (Debian package chromium)";

    AgentDirs dirs;
    const fs::path home = dirs.agent_data.path();
    const fs::path profile = home / ".config/chromium";
    // The profile folder is where this Chromium reads its per-user host manifests, and its being
    // there is what tells the agent that Chromium is installed.
    fs::create_directories(profile);
    auto env = dirs.env();
    env["XDG_CONFIG_HOME"] = (home / ".config").string();
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
    // Held up while the browser starts, which can take longer than the agent's idle time.
    const auto holding = dirs.holding_client();
    ASSERT_TRUE(holding) << dirs.log();
    const fs::path manifest_path = profile / "NativeMessagingHosts/com.quorvale.nmh.json";
    ASSERT_TRUE(eventually([&] { return dirs.log().find("NMH registration repaired") != std::string::npos; })) << dirs.log();

    // The registered manifest, as the browser reads it; the test extension's origin joins the
    // published ones, which the agent's check of its registration allows.
    json::value manifest = json::parse(test_files::read_file(manifest_path));
    const std::string host(manifest.at("name").as_string());
    EXPECT_EQ(host + ".json", manifest_path.filename().string());
    manifest.as_object()["allowed_origins"].as_array().emplace_back(kBrowserNativeOrigin);
    test_files::write_file(manifest_path, json::serialize(manifest));

    TempDir extension;
    browser_native_write_extension(extension.path(), host);
    ChildProcess browser(chromium->string(),
                         {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          "--user-data-dir=" + profile.string(), "--load-extension=" + extension.path().string(),
                          "--enable-logging=stderr", "--v=0", "about:blank"},
                         env);
    if (!browser.wait_for_stderr("NATIVE-PING started", std::chrono::seconds(30))) {
        GTEST_SKIP() << "this Chromium did not run the unpacked test extension headless:\n" << browser.stderr_text();
    }
    EXPECT_TRUE(browser.wait_for_stderr(R"(NATIVE-PING reply {"success":true,"message":"pong","msg_id":7})",
                                        std::chrono::seconds(30)))
        << browser.stderr_text() << "\n" << dirs.log();
    browser.signal(SIGTERM);
    browser.wait_exit(std::chrono::seconds(20));
    agent.signal(SIGTERM);
    agent.wait_exit(kStartLimit);
}

}  // namespace
}  // namespace quorvale::e2e
