// The package download and the server install of a server-mode agent against a stand-in update
// site: resume, verification, cancel, the swap of a copied agent's executables, the relaunch under
// the watch of the same process and its undo, and the packages that must be refused with the
// folder left as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/evp.h>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::WsTestClient;

#ifdef QUORVALE_TEST_HOOKS
#define UPDATE_INSTALL_NEEDS_HOOKS() (void)0
#else
#define UPDATE_INSTALL_NEEDS_HOOKS() GTEST_SKIP() << "the agent of this build fetches only from its built-in update sites"
#endif

constexpr std::string_view kUpdateInstallKey = "update-install-key-1";
constexpr std::string_view kUpdateInstallVersion = "0.7.0";

std::string update_install_asset() {
    utsname name{};
    ::uname(&name);
    const std::string_view machine(name.machine);
    const bool arm = machine == "aarch64" || machine == "arm64";
    return "quorvale-server-" + std::string(kUpdateInstallVersion) + (arm ? "-arm64.tar.gz" : "-x64.tar.gz");
}

std::string update_install_sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

std::string update_install_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether two files hold the same bytes, read a block at a time: the sanitized agent is hundreds
// of megabytes, too much to read whole a byte at a time.
bool update_install_same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    if (!left || !right) return false;
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    for (;;) {
        left.read(x.data(), static_cast<std::streamsize>(x.size()));
        right.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (left.gcount() != right.gcount()) return false;
        if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(left.gcount())) != 0) return false;
        if (left.gcount() == 0 || !left || !right) return left.eof() == right.eof() && left.gcount() == right.gcount();
    }
}

// One entry of a test package: a file, a folder or a symbolic link (`text` its target), an entry
// of an unknown type ('u'), or a file of `text` zero bytes ('z'). A file whose `from` names a file
// on disk takes that file's bytes in place of `text`.
struct UpdateInstallEntry {
    std::string name;
    std::string text;
    char type = 'f';
    unsigned mode = 0755;
    std::string from;
};

// A tar.gz made by Python's tarfile, which writes names like "../evil" as given.
std::string update_install_tar(const fs::path& folder, const std::vector<UpdateInstallEntry>& entries) {
    const fs::path script = folder / "make_tar.py";
    const fs::path out = folder / "package.tar.gz";
    std::ofstream py(script);
    py << "import io, sys, tarfile\nt = tarfile.open(sys.argv[1], 'w:gz')\n";
    for (const auto& entry : entries) {
        std::string hex;
        for (unsigned char c : entry.text) hex += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
        py << "i = tarfile.TarInfo('" << entry.name << "')\ni.mode = " << entry.mode << "\n";
        if (entry.type == 'd') {
            py << "i.type = tarfile.DIRTYPE\nt.addfile(i)\n";
        } else if (entry.type == 'u') {
            py << "i.type = b'Z'\nt.addfile(i)\n";  // a type flag no tar defines
        } else if (entry.type == 'z') {
            py << "d = b'\\0' * " << entry.text << "\ni.size = len(d)\nt.addfile(i, io.BytesIO(d))\n";
        } else if (entry.type == 'l') {
            py << "i.type = tarfile.SYMTYPE\ni.linkname = b'" << hex << "'.decode()\nt.addfile(i)\n";
        } else if (!entry.from.empty()) {
            py << "d = open('" << entry.from << "', 'rb').read()\ni.size = len(d)\nt.addfile(i, io.BytesIO(d))\n";
        } else {
            py << "d = b'" << hex << "'\ni.size = len(d)\nt.addfile(i, io.BytesIO(d))\n";
        }
    }
    py << "t.close()\n";
    py.close();
    const std::string command = "python3 '" + script.string() + "' '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) return {};
    return update_install_read(out);
}

// The stand-in site serving one server release whose package is `package`.
struct UpdateInstallSite {
    UpdateInstallSite() {
        process = std::make_unique<ChildProcess>(QUORVALE_UPDATE_SITE_BINARY, std::vector<std::string>{root.path().string()});
        process->wait_for_stderr("update-site listening on", std::chrono::seconds(10));
        static const std::regex listening(R"(listening on 127\.0\.0\.1:([0-9]+))");
        std::smatch match;
        const std::string text = process->stderr_text();
        if (std::regex_search(text, match, listening)) port = static_cast<std::uint16_t>(std::stoi(match[1]));
    }
    ~UpdateInstallSite() {
        process->signal(SIGKILL);
        process->wait_exit(std::chrono::seconds(5));
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    void write(const fs::path& relative, const std::string& bytes) const {
        fs::create_directories((root.path() / relative).parent_path());
        std::ofstream(root.path() / relative, std::ios::binary) << bytes;
    }
    // The release of `package`, announced with `size` and `digest`.
    void serve(const std::string& package, std::uint64_t size, const std::string& digest) const {
        const std::string version(kUpdateInstallVersion);
        const std::string asset = update_install_asset();
        const std::string entry = R"({"name":")" + asset + R"(","size":)" + std::to_string(size) + "}";
        write("release-stable.json", R"({"version":"9.9.9","server":{"version":")" + version +
                                         R"(","assets":{"linux_x64":)" + entry + R"(,"linux_arm64":)" + entry + "}}}");
        write(fs::path("download") / ("v" + version) / "SHA256SUMS.txt", digest + "  " + asset + "\n");
        write(fs::path("download") / ("v" + version) / asset, package);
    }
    void serve(const std::string& package) const { serve(package, package.size(), update_install_sha256(package)); }
    void switch_to(const std::string& mode) const { write("mode", mode); }
    // The Range headers of the package requests, in order ("" for none).
    std::vector<std::string> package_ranges() const {
        std::vector<std::string> ranges;
        std::istringstream lines(update_install_read(root.path() / "requests.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            const json::value entry = json::parse(line);
            if (std::string_view(entry.at("path").as_string()) == "/api/download/" + update_install_asset()) {
                ranges.emplace_back(entry.at("range").as_string());
            }
        }
        return ranges;
    }

    TempDir root;
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;
};

// A server-mode agent run from `program` with one /rpc client past its hello.
struct UpdateInstallAgent {
    UpdateInstallAgent(const UpdateInstallSite& site, const std::string& program = QUORVALE_AGENT_BINARY,
                       const std::map<std::string, std::string>& more = {})
        : site_base(site.base()) {
        start(program, more);
    }
    // Starts (again) from `program` on the same folders.
    void start(const std::string& program, const std::map<std::string, std::string>& more = {}) {
        client.reset();
        std::map<std::string, std::string> extra{
            {"QUORVALE_TEST_UPDATE_SITES", site_base},
            {"QUORVALE_TEST_CONTAINER_MARKER", (dirs.agent_data.path() / "no-container-marker").string()},
            {"QUORVALE_TOKEN", std::string(kUpdateInstallKey)},
        };
        for (const auto& [name, value] : more) extra[name] = value;
        server = std::make_unique<ServerProcess>(dirs, extra, "127.0.0.1:0", program);
        if (server->port == 0) return;
        eventually([&] {
            client = std::make_unique<WsTestClient>(server->port, bearer(std::string(kUpdateInstallKey)));
            if (!client->upgraded()) {
                client.reset();
                return false;
            }
            client->hello();
            return true;
        });
    }
    bool ready() const { return client != nullptr; }
    std::string log() const { return dirs.log() + (server && server->process ? server->process->stderr_text() : ""); }
    json::value call(std::string_view method, json::value params = json::object{}) {
        return client->call(++next_id, std::string(method), std::move(params));
    }
    // The update status of the snapshot.
    json::value status() { return find_update_status(call("system.snapshot")); }
    // Polls until the phase is `phase`; the last status seen.
    json::value wait_phase(std::string_view phase) {
        json::value seen;
        eventually([&] {
            seen = status();
            return seen.is_object() && seen.at("phase").is_string() && seen.at("phase").as_string() == phase;
        });
        return seen;
    }
    bool checked_available() {
        const json::value reply = call("agent.update.check", json::object{});
        return wait_phase("available").is_object() && reply.as_object().contains("result");
    }
    fs::path updates() const { return dirs.agent_dir() / "updates"; }

    std::string site_base;
    AgentDirs dirs;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<WsTestClient> client;
    std::int64_t next_id = 100;
};

std::string update_install_payload(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

TEST(UpdateInstall, APartialPackageIsResumedVerifiedAndOtherVersionsGo) {
    UPDATE_INSTALL_NEEDS_HOOKS();
    UpdateInstallSite site;
    ASSERT_NE(site.port, 0);
    const std::string package = update_install_payload(300000);
    site.serve(package);
    UpdateInstallAgent agent(site);
    ASSERT_TRUE(agent.ready()) << agent.log();
    const fs::path folder = agent.updates() / std::string(kUpdateInstallVersion);
    const fs::path final_path = folder / update_install_asset();
    fs::create_directories(folder);
    std::ofstream(fs::path(final_path.string() + ".part"), std::ios::binary) << package.substr(0, 1000);
    fs::create_directories(agent.updates() / "0.6.9" / "staging");
    std::ofstream(agent.updates() / "notes.txt") << "kept";
    ASSERT_TRUE(agent.checked_available()) << agent.log();

    agent.call("agent.update.download");
    const json::value ready = agent.wait_phase("ready");
    ASSERT_TRUE(ready.is_object()) << agent.log();
    EXPECT_EQ(ready.at("downloadedBytes").to_number<std::uint64_t>(), package.size());
    EXPECT_EQ(site.package_ranges(), std::vector<std::string>{"bytes=1000-"});
    EXPECT_EQ(update_install_read(final_path), package);
    EXPECT_FALSE(fs::exists(final_path.string() + ".part"));
    EXPECT_FALSE(fs::exists(agent.updates() / "0.6.9"));
    EXPECT_TRUE(fs::exists(agent.updates() / "notes.txt"));
}

TEST(UpdateInstall, APackageThatDoesNotMatchIsFailedWithItsText) {
    UPDATE_INSTALL_NEEDS_HOOKS();
    const std::string package = update_install_payload(5000);
    const std::string digest = update_install_sha256(package);
    std::string wrong = digest;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    std::string shouted = wrong;
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        const char* what;
        std::uint64_t size;
        std::string digest;
        std::string detail;
    } rows[] = {
        {"digest", package.size(), shouted, "SHA-256 mismatch: expected " + wrong + ", got " + digest},
        {"short body", package.size() + 10, digest, "downloaded size 5000 does not match expected 5010"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        UpdateInstallSite site;
        site.serve(package, row.size, row.digest);
        UpdateInstallAgent agent(site);
        ASSERT_TRUE(agent.ready()) << agent.log();
        ASSERT_TRUE(agent.checked_available()) << agent.log();
        agent.call("agent.update.download");
        const json::value failed = agent.wait_phase("failed");
        ASSERT_TRUE(failed.is_object()) << agent.log();
        EXPECT_EQ(failed.at("failure"), "verify");
        EXPECT_EQ(json::serialize(failed.at("errorDetail")), json::serialize(json::value(row.detail)));
        const fs::path folder = agent.updates() / std::string(kUpdateInstallVersion);
        EXPECT_FALSE(fs::exists(folder / update_install_asset()));
        EXPECT_FALSE(fs::exists(folder / (update_install_asset() + ".part")));
    }
}

TEST(UpdateInstall, ACancelledDownloadIsAvailableAgain) {
    UPDATE_INSTALL_NEEDS_HOOKS();
    UpdateInstallSite site;
    site.serve(update_install_payload(5000));
    UpdateInstallAgent agent(site);
    ASSERT_TRUE(agent.ready()) << agent.log();
    ASSERT_TRUE(agent.checked_available()) << agent.log();
    site.switch_to("stall");
    agent.call("agent.update.download");
    ASSERT_TRUE(eventually([&] { return !site.package_ranges().empty(); })) << agent.log();
    const json::value cancelled = agent.call("agent.update.cancel");
    EXPECT_EQ(cancelled.at("result").at("phase"), "available") << json::serialize(cancelled);
    // The task's own end changes nothing afterwards.
    site.switch_to("");
    const json::value later = agent.call("agent.update.check", json::object{});
    EXPECT_EQ(agent.wait_phase("available").at("phase"), "available") << json::serialize(later);
    EXPECT_EQ(agent.status().at("downloadedBytes"), 0);
}

TEST(UpdateInstall, AnEndlessOrUnboundedPackageIsRefusedAndLeavesNoFile) {
    UPDATE_INSTALL_NEEDS_HOOKS();
    const std::string package = update_install_payload(5000);
    const struct {
        const char* what;
        std::uint64_t size;  // announced
        bool endless;
        std::string detail;  // its beginning
        bool requested;      // whether the package was asked for at all
    } rows[] = {
        {"endless body", package.size(), true, "downloaded size ", true},
        {"no size", 0, false, "the release announces no package size", false},
        {"a size above the ceiling", 1ull << 40, false, "package size 1099511627776 is above the limit of ", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        UpdateInstallSite site;
        site.serve(package, row.size, update_install_sha256(package));
        UpdateInstallAgent agent(site);
        ASSERT_TRUE(agent.ready()) << agent.log();
        ASSERT_TRUE(agent.checked_available()) << agent.log();
        if (row.endless) site.switch_to("endless");
        agent.call("agent.update.download");
        const json::value failed = agent.wait_phase("failed");
        ASSERT_TRUE(failed.is_object()) << agent.log();
        EXPECT_EQ(failed.at("failure"), "verify");
        EXPECT_TRUE(std::string(failed.at("errorDetail").as_string()).starts_with(row.detail)) << json::serialize(failed);
        EXPECT_EQ(!site.package_ranges().empty(), row.requested);
        const fs::path folder = agent.updates() / std::string(kUpdateInstallVersion);
        EXPECT_FALSE(fs::exists(folder / (update_install_asset() + ".part")));
        EXPECT_FALSE(fs::exists(folder / update_install_asset()));
    }
}

// A cancelled download keeps what it received in its partial file, and the next one asks only for
// the rest.
TEST(UpdateInstall, ACancelledDownloadKeepsItsPartAndTheNextResumesWithARange) {
    UPDATE_INSTALL_NEEDS_HOOKS();
    const std::string package = update_install_payload(300000);
    UpdateInstallSite site;
    site.serve(package);
    UpdateInstallAgent agent(site);
    ASSERT_TRUE(agent.ready()) << agent.log();
    ASSERT_TRUE(agent.checked_available()) << agent.log();
    // The site sends the first 70000 bytes and then nothing, until the agent gives up.
    site.switch_to("hold 70000");
    agent.call("agent.update.download");
    // The progress is published at most twice a second: the bytes are given time to arrive instead.
    ASSERT_TRUE(eventually([&] { return site.package_ranges().size() == 1; })) << agent.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const json::value cancelled = agent.call("agent.update.cancel");
    EXPECT_EQ(cancelled.at("result").at("phase"), "available") << json::serialize(cancelled);
    const fs::path final_path = agent.updates() / std::string(kUpdateInstallVersion) / update_install_asset();
    const fs::path part = final_path.string() + ".part";
    ASSERT_TRUE(eventually([&] {
        std::error_code error;
        return fs::file_size(part, error) == 70000 && !error;
    })) << "the received bytes stay, written out\n" << agent.log();
    EXPECT_EQ(update_install_read(part), package.substr(0, 70000));

    site.switch_to("");
    agent.call("agent.update.download");
    const json::value ready = agent.wait_phase("ready");
    ASSERT_TRUE(ready.is_object()) << agent.log();
    EXPECT_EQ(site.package_ranges(), (std::vector<std::string>{"", "bytes=70000-"}));
    EXPECT_EQ(update_install_read(final_path), package);
    EXPECT_FALSE(fs::exists(part));
}

// A copy of the agent in a folder of its own beside a stand-in engine file, so the install never
// touches the build's binaries.
struct UpdateInstallCopy {
    UpdateInstallCopy() {
        fs::create_directories(home);
        fs::copy_file(QUORVALE_AGENT_BINARY, agent);
        std::ofstream(home / "vezazazoz") << "old engine";
        ::chmod((home / "vezazazoz").c_str(), 0755);
    }
    // Names and sizes of the folder's entries.
    std::map<std::string, std::uintmax_t> listing() const {
        std::map<std::string, std::uintmax_t> seen;
        for (const auto& entry : fs::directory_iterator(home)) {
            seen[entry.path().filename().string()] = entry.is_regular_file() ? entry.file_size() : 0;
        }
        return seen;
    }
    TempDir dir;
    fs::path home = dir.path() / "quorvale";
    fs::path agent = home / "quorvale-agent";
};

// A package whose two programs are the small stand-in program of this machine.
std::string update_install_program_package(const fs::path& work, unsigned agent_mode = 04755) {
    return update_install_tar(work, {{"pkg", "", 'd'},
                                     {"pkg/quorvale-agent", "", 'f', agent_mode, QUORVALE_UPDATE_PROGRAM_BINARY},
                                     {"pkg/vezazazoz", "", 'f', 0777, QUORVALE_UPDATE_PROGRAM_BINARY},
                                     {"pkg/README", "not installed", 'f', 0644}});
}

// The hidden temporary files a swap writes beside the programs.
std::vector<std::string> update_install_temporaries(const fs::path& home) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(home)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".quorvale-new-") != std::string::npos || name.starts_with(".quorvale-swap")) found.push_back(name);
    }
    return found;
}

TEST(UpdateInstall, AnInstalledServerPackageReplacesBothExecutablesAndRunsUnderTheSameProcess) {
    UPDATE_INSTALL_NEEDS_HOOKS();
    UpdateInstallCopy copy;
    TempDir work;
    const std::string package = update_install_program_package(work.path());
    ASSERT_FALSE(package.empty());
    UpdateInstallSite site;
    site.serve(package);
    UpdateInstallAgent agent(site, copy.agent.string());
    ASSERT_TRUE(agent.ready()) << agent.log();
    ASSERT_TRUE(agent.checked_available()) << agent.log();
    const pid_t pid = agent.server->process->pid();

    agent.call("agent.update.install");
    const auto closed = read_until_closed(*agent.client);
    EXPECT_EQ(closed.close_reason, "service-restart") << agent.log();
    ASSERT_TRUE(eventually([&] { return fs::exists(copy.home / "relaunched.txt"); })) << agent.log();
    // The new program runs as a child of the process the test started, which watched its start
    // and ends as it ended.
    const std::string relaunched = update_install_read(copy.home / "relaunched.txt");
    EXPECT_TRUE(relaunched.ends_with(" --server\n")) << relaunched;
    EXPECT_NE(relaunched, std::to_string(pid) + " --server\n");
    EXPECT_EQ(agent.server->process->wait_exit(kStartLimit), std::optional<int>(0));

    const std::string program = update_install_read(QUORVALE_UPDATE_PROGRAM_BINARY);
    EXPECT_TRUE(update_install_read(copy.agent) == program);
    EXPECT_TRUE(update_install_read(copy.home / "vezazazoz") == program);
    EXPECT_EQ(update_install_read(copy.home / "vezazazoz.quorvale-old"), "old engine");
    EXPECT_EQ(fs::file_size(copy.home / "quorvale-agent.quorvale-old"), fs::file_size(QUORVALE_AGENT_BINARY));
    EXPECT_FALSE(fs::exists(copy.home / "README"));
    // The new program confirmed its start by taking the journal away; nothing else is left.
    EXPECT_TRUE(update_install_temporaries(copy.home).empty());
    struct stat info {};
    ASSERT_EQ(::stat(copy.agent.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // Written as 0777 in the package: nobody but the owner may rewrite an installed program.
    ASSERT_EQ(::stat((copy.home / "vezazazoz").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    const std::string record = update_install_read(agent.updates() / "pending.json");
    static const std::regex expected(
        "\\{\n  \"targetVersion\": \"0\\.7\\.0\",\n  \"fromVersion\": \"0\\.6\\.3\",\n  \"assetName\": \"" +
        std::regex_replace(update_install_asset(), std::regex("\\."), "\\.") +
        "\",\n  \"createdAtMs\": [1-9][0-9]{12},\n  \"channel\": \"stable\"\n\\}");
    EXPECT_TRUE(std::regex_match(record, expected)) << record;
    EXPECT_FALSE(fs::exists(agent.updates() / "pending.json.tmp"));
}

// The first 64 bytes of a program of this machine with no program headers: an ELF of this
// machine that the system refuses to run ("Exec format error").
std::string update_install_unrunnable_elf() {
    std::string header = update_install_read(QUORVALE_UPDATE_PROGRAM_BINARY).substr(0, 64);
    header[56] = '\0';  // e_phnum
    header[57] = '\0';
    return header;
}

// The port the agent said last that it listens on: a program run again in the same process says
// it again.
std::uint16_t update_install_last_port(const std::string& log) {
    static const std::regex listening(R"(gateway listening address=\S*:([0-9]+))");
    std::uint16_t port = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), listening); it != std::sregex_iterator(); ++it) {
        port = static_cast<std::uint16_t>(std::stoi((*it)[1]));
    }
    return port;
}

// A new program that crashes, cannot be executed, ends at once with success or hangs: the watch
// ends a hung one, puts the previous programs back and runs the previous agent again in the same
// process, which then reports the install as incomplete.
TEST(UpdateInstall, ANewProgramThatDoesNotConfirmItsStartGivesWayToThePreviousOneInTheSameProcess) {
    UPDATE_INSTALL_NEEDS_HOOKS();
    const std::string unrunnable = update_install_unrunnable_elf();
    const std::vector<UpdateInstallEntry> program = {{"quorvale-agent", "", 'f', 0755, QUORVALE_UPDATE_PROGRAM_BINARY},
                                                     {"vezazazoz", "", 'f', 0755, QUORVALE_UPDATE_PROGRAM_BINARY}};
    const struct {
        const char* what;
        std::vector<UpdateInstallEntry> entries;
        std::string behaviour;
    } rows[] = {
        {"crashes at start", program, "crash"},
        {"cannot be executed",
         {{"quorvale-agent", unrunnable, 'f', 0755}, {"vezazazoz", "", 'f', 0755, QUORVALE_UPDATE_PROGRAM_BINARY}},
         "confirm"},
        {"ends at once with success", program, "exit"},
        {"hangs", program, "hang"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        UpdateInstallCopy copy;
        TempDir work;
        const std::string package = update_install_tar(work.path(), row.entries);
        ASSERT_FALSE(package.empty());
        UpdateInstallSite site;
        site.serve(package);
        UpdateInstallAgent agent(site, copy.agent.string(),
                                 {{"QUORVALE_TEST_NEW_PROGRAM", row.behaviour}, {"QUORVALE_TEST_START_CONFIRM_MS", "3000"}});
        ASSERT_TRUE(agent.ready()) << agent.log();
        ASSERT_TRUE(agent.checked_available()) << agent.log();
        const std::uint16_t first_port = agent.server->port;
        agent.call("agent.update.install");

        // The previous agent listens again, in the process the test started.
        ASSERT_TRUE(agent.server->process->wait_for_stderr("the previous program is back and starts again",
                                                           std::chrono::seconds(60)))
            << agent.log();
        std::uint16_t port = 0;
        ASSERT_TRUE(eventually([&] {
            // Reads on: the text waited for is never written.
            agent.server->process->wait_for_stderr(std::string(1, '\x01'), std::chrono::milliseconds(100));
            port = update_install_last_port(agent.server->process->stderr_text());
            return port != 0 && port != first_port;
        }, std::chrono::seconds(60))) << agent.log();
        EXPECT_FALSE(agent.server->process->exited()) << agent.log();
        agent.client = std::make_unique<WsTestClient>(port, bearer(std::string(kUpdateInstallKey)));
        ASSERT_TRUE(eventually([&] {
            agent.client = std::make_unique<WsTestClient>(port, bearer(std::string(kUpdateInstallKey)));
            return agent.client->upgraded();
        })) << agent.log();
        agent.client->hello();
        const json::value failed = agent.wait_phase("failed");
        ASSERT_TRUE(failed.is_object()) << agent.log();
        EXPECT_EQ(failed.at("failure"), "installIncomplete");
        EXPECT_EQ(fs::file_size(copy.agent), fs::file_size(QUORVALE_AGENT_BINARY));
        EXPECT_EQ(update_install_read(copy.home / "vezazazoz"), "old engine");
        EXPECT_FALSE(fs::exists(copy.home / ".quorvale-swap"));
        EXPECT_TRUE(update_install_temporaries(copy.home).empty());
        if (row.behaviour == "hang") {
            const std::string hung = update_install_read(copy.home / "hung.txt");
            ASSERT_FALSE(hung.empty());
            EXPECT_NE(::kill(static_cast<pid_t>(std::stol(hung)), 0), 0) << "the hung program was ended first";
        }
    }
}

TEST(UpdateInstall, ASwapKilledHalfWayIsUndoneByTheNextStartOfEitherProgram) {
    UPDATE_INSTALL_NEEDS_HOOKS();
    const struct {
        const char* what;
        std::string kill_after;  // renames done when the process is killed
        std::string started;     // the file started next
    } rows[] = {
        {"new files written, agent started", "0", "quorvale-agent"},
        {"agent replaced, its backup started", "1", "quorvale-agent.quorvale-old"},
        {"both replaced, not yet marked, backup started", "2", "quorvale-agent.quorvale-old"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        UpdateInstallCopy copy;
        TempDir work;
        const std::string package = update_install_program_package(work.path());
        ASSERT_FALSE(package.empty());
        UpdateInstallSite site;
        site.serve(package);
        UpdateInstallAgent agent(site, copy.agent.string(), {{"QUORVALE_TEST_SWAP_KILL_AFTER", row.kill_after}});
        ASSERT_TRUE(agent.ready()) << agent.log();
        ASSERT_TRUE(agent.checked_available()) << agent.log();
        agent.call("agent.update.install");
        ASSERT_EQ(agent.server->process->wait_exit(kStartLimit), std::optional<int>(128 + SIGKILL)) << agent.log();
        EXPECT_TRUE(fs::exists(copy.home / ".quorvale-swap"));

        const fs::path started = copy.home / row.started;
        agent.start(started.string());
        ASSERT_TRUE(agent.ready()) << agent.log();
        // Read first: the first periodic check, half a minute after the start, finds the release
        // again and its download makes the status ready.
        const json::value incomplete = agent.wait_phase("failed");
        ASSERT_TRUE(incomplete.is_object()) << agent.log();
        EXPECT_EQ(incomplete.at("failure"), "installIncomplete") << json::serialize(incomplete) << agent.log();
        ASSERT_TRUE(eventually([&] { return !fs::exists(copy.home / ".quorvale-swap"); })) << agent.log();
        // The old agent is whole under its own name and runs; nothing half-installed is left.
        EXPECT_EQ(fs::file_size(copy.agent), fs::file_size(QUORVALE_AGENT_BINARY));
        EXPECT_TRUE(update_install_same_bytes(copy.agent, QUORVALE_AGENT_BINARY));
        EXPECT_EQ(update_install_read(copy.home / "vezazazoz"), "old engine");
        EXPECT_TRUE(eventually([&] { return update_install_temporaries(copy.home).empty(); }));
        // What the cut-short install unpacked goes at start; the package stays for a retry.
        EXPECT_FALSE(fs::exists(agent.updates() / std::string(kUpdateInstallVersion) / "staging"));
        EXPECT_TRUE(fs::exists(agent.updates() / std::string(kUpdateInstallVersion) / update_install_asset()));
        EXPECT_TRUE(process_alive(agent.server->process->pid()));
        EXPECT_TRUE(agent.call("system.snapshot").as_object().contains("result"));
    }
}

TEST(UpdateInstall, AnUnsafePackageIsRefusedAndTheFolderStaysAsItWas) {
    UPDATE_INSTALL_NEEDS_HOOKS();
    const struct {
        const char* what;
        std::vector<UpdateInstallEntry> entries;
        std::string detail;
    } rows[] = {
        {"escaping name",
         {{"quorvale-agent", "a"}, {"vezazazoz", "b"}, {"../evil", "c"}},
         "invalid update package: unsafe archive entry: \"../evil\""},
        {"symbolic link",
         {{"quorvale-agent", "a"}, {"vezazazoz", "b"}, {"link", "/etc/passwd", 'l'}},
         "invalid update package: archive entry \"link\" has an unsupported type (link or special file)"},
        {"no engine", {{"quorvale-agent", "a"}, {"README", "b"}}, "invalid update package: package does not contain vezazazoz"},
        {"an unknown type flag",
         {{"quorvale-agent", "a"}, {"vezazazoz", "b"}, {"z", "", 'u'}},
         "invalid update package: archive entry \"z\" has an unknown type flag 0x5a"},
        // 70 MiB of zeros packed into some 70 KiB: far past fifty times the package's size.
        {"expands too far",
         {{"quorvale-agent", "a"}, {"vezazazoz", "b"}, {"big", std::to_string(70u << 20), 'z'}},
         "invalid update package: package expands beyond 67108864 bytes"},
        {"a script for a program",
         {{"quorvale-agent", "#!/bin/sh\nexit 0\n"}, {"vezazazoz", "", 'f', 0755, QUORVALE_UPDATE_PROGRAM_BINARY}},
         "invalid update package: quorvale-agent is not a program for this machine: not an ELF executable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        UpdateInstallCopy copy;
        TempDir work;
        const std::string package = update_install_tar(work.path(), row.entries);
        ASSERT_FALSE(package.empty());
        UpdateInstallSite site;
        site.serve(package);
        const auto before = copy.listing();
        UpdateInstallAgent agent(site, copy.agent.string());
        ASSERT_TRUE(agent.ready()) << agent.log();
        ASSERT_TRUE(agent.checked_available()) << agent.log();
        agent.call("agent.update.install");
        const json::value failed = agent.wait_phase("failed");
        ASSERT_TRUE(failed.is_object()) << agent.log();
        EXPECT_EQ(failed.at("failure"), "verify");
        EXPECT_EQ(json::serialize(failed.at("errorDetail")), json::serialize(json::value(row.detail)));
        EXPECT_TRUE(agent.server->process->wait_for_stderr("update install failed")) << agent.log();
        EXPECT_FALSE(fs::exists(agent.updates() / "pending.json"));
        EXPECT_EQ(copy.listing(), before);
        EXPECT_FALSE(fs::exists(copy.dir.path() / "evil"));
        // What was unpacked before the refusal stays until the next start, never past the bound.
        std::uintmax_t unpacked = 0;
        const fs::path staging = agent.updates() / std::string(kUpdateInstallVersion) / "staging";
        if (fs::exists(staging)) {
            for (const auto& entry : fs::recursive_directory_iterator(staging)) {
                if (entry.is_regular_file()) unpacked += entry.file_size();
            }
        }
        EXPECT_LE(unpacked, std::uintmax_t{64} << 20);
    }
}

}  // namespace
}  // namespace quorvale::e2e
