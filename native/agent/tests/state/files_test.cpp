/*
 * Checks the on-disk state helpers by their visible results: file bytes, permission bits, folder
 * listings and returned errors. The atomic replace comes first, then the token file and the
 * published gateway address. Tests that touch the disk build their own temporary folder, so none
 * relies on another having run. Comparing the whole folder listing, not just the target, is what
 * exposes a leftover temporary file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "state/agent_token.hpp"
#include "state/atomic_file.hpp"
#include "state/gateway_endpoint.hpp"

namespace quorvale::agent::state {
namespace {

using test_files::names_in;
using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;
namespace fs = std::filesystem;

// Masks off the file type, so a result compares directly with values such as 0600. A failed stat
// gives 0, which makes a missing file fail the mode comparison instead of stopping the test.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST(AtomicFile, ReplacesTheTargetWithMode0600AndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path() / "agent-state.json";
    write_file(target, "old");
    ASSERT_TRUE(atomic_file::write(dir.path(), target, atomic_file::kStatePrefix, "{\"new\":true}").ok());
    EXPECT_EQ(read_file(target), "{\"new\":true}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"agent-state.json"});
}

TEST(AtomicFile, TemporaryNameIsPrefixUuidAndTmp) {
    const auto name = atomic_file::temp_path("/d", atomic_file::kStatePrefix).filename().string();
    // The identifier is 8, then three times 4, then 12 lower-case hex digits joined by hyphens, 36
    // characters in all. The leading dot and the fixed prefix are part of the name under test.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.agent-state\.[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\.tmp)")))
        << name;
}

TEST(AtomicFile, FailedRenameKeepsTheOldFileAndRemovesTheTemporary) {
    TempDir dir;
    // A directory in the target's place makes the rename fail after the data was written.
    const fs::path target = dir.path() / "agent-state.json";
    fs::create_directory(target);
    // The file inside shows that a failed write neither empties nor replaces the folder standing
    // at the target.
    write_file(target / "keep", "x");
    auto written = atomic_file::write(dir.path(), target, atomic_file::kStatePrefix, "new");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind(), AgentStateErrc::Io);
    // Only the start of the message is fixed here, since the rest may vary with the system's error
    // text.
    EXPECT_TRUE(written.error().display().starts_with("agent state I/O failed: ")) << written.error().display();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"agent-state.json"});
    EXPECT_EQ(read_file(target / "keep"), "x");
}

TEST(AtomicFile, ReadOptionalAndRemoveDurably) {
    TempDir dir;
    const fs::path file = dir.path() / "gateway-endpoint.json";
    // Two layers are checked: the call succeeds, and the optional inside it is empty. An absent
    // file is thus told apart from one that cannot be read, which is an error as for the folder
    // below.
    auto missing = atomic_file::read_optional(file);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    write_file(file, "bytes");
    EXPECT_EQ(atomic_file::read_optional(file)->value(), "bytes");
    EXPECT_TRUE(atomic_file::remove_durably(file).ok());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(atomic_file::remove_durably(file).ok()) << "a file already gone counts as removed";
    EXPECT_FALSE(atomic_file::read_optional(dir.path()).ok()) << "a folder is no readable file";

    // A pipe where a file is expected is refused at once, never waited on; a link to a file is read.
    const fs::path pipe = dir.path() / "pipe.json";
    // Nothing opens the pipe for writing, so a plain blocking open for reading would hang this
    // test rather than fail it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(atomic_file::read_optional(pipe).ok()) << "a pipe is no readable file";
    write_file(file, "linked");
    fs::create_symlink(file, dir.path() / "link.json");
    EXPECT_EQ(atomic_file::read_optional(dir.path() / "link.json")->value(), "linked");
}

TEST(AgentToken, CreatesA64HexTokenWithLineFeedAnd0600InA0700Folder) {
    TempDir dir;
    const fs::path data = dir.path() / "agent";
    // The folder does not exist yet and the environment is empty, so this call has to create both
    // the folder and the default token file.
    auto token = agent_token::load_or_create(data, MapEnvironment{});
    ASSERT_TRUE(token.ok()) << token.error().display();
    EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{64}"))) << *token;
    EXPECT_EQ(read_file(data / "agent.token"), *token + "\n");
    EXPECT_EQ(mode_of(data / "agent.token"), 0600u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(names_in(data), std::vector<std::string>{"agent.token"});

    // A second start reads the same token back.
    EXPECT_EQ(*agent_token::load_or_create(data, MapEnvironment{}), *token);
}

TEST(AgentToken, ReadsTrimmedTokensAndReplacesUnusableFiles) {
    struct Row {
        const char* name;
        std::string content;
        const char* expected;  // nullptr: a new token is written
    };
    // Covers both outcomes: content that still has text after trimming is kept whatever its
    // length, while blank or undecodable content is replaced. The byte 0xff can never occur in
    // UTF-8, so the last row fails decoding although it also holds readable text.
    const Row rows[] = {
        {"surrounded by blanks and line feeds", "  \n secret-token \n\n", "secret-token"},
        {"any alphabet and length", "x", "x"},
        {"only a line feed", "\n", nullptr},
        {"empty", "", nullptr},
        {"Unicode blanks only", "\u2003\u00a0\n", nullptr},
        {"not UTF-8", std::string("\xff\xfe token"), nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // A new folder for each row keeps a token generated for one row from being read by the
        // next.
        write_file(dir.path() / "agent.token", row.content);
        auto token = agent_token::load_or_create(dir.path(), MapEnvironment{});
        ASSERT_TRUE(token.ok());
        if (row.expected != nullptr) {
            EXPECT_EQ(*token, row.expected);
            // The comparison is with the untrimmed content: trimming affects the returned token,
            // not the bytes on disk.
            EXPECT_EQ(read_file(dir.path() / "agent.token"), row.content) << "a good token is not rewritten";
        } else {
            EXPECT_EQ(token->size(), 64u);
            EXPECT_EQ(read_file(dir.path() / "agent.token"), *token + "\n");
        }
    }
}

TEST(AgentToken, ConfiguredTokenFileLeavesItsFolderAlone) {
    TempDir dir;
    const fs::path elsewhere = dir.path() / "shared";
    fs::create_directory(elsewhere);
    // Set explicitly, independent of the umask, and different from the 0700 of the default token
    // folder, so tightening this folder would show.
    fs::permissions(elsewhere, fs::perms(0755));
    MapEnvironment env{{"QUORVALE_AGENT_TOKEN_FILE", (elsewhere / "client.token").string()}};
    auto token = agent_token::load_or_create(dir.path() / "agent", env);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(read_file(elsewhere / "client.token"), *token + "\n");
    EXPECT_EQ(mode_of(elsewhere), 0755u);
    EXPECT_FALSE(fs::exists(dir.path() / "agent" / "agent.token"));
}

TEST(AgentToken, TemporaryNameFollowsTheTokenFileName) {
    const auto name = agent_token::temp_path("/d/client.token").filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.client\.token\.[0-9a-f-]{36}\.tmp)"))) << name;
    // A path ending in a slash has no file name, so the name falls back to agent.token.
    EXPECT_TRUE(agent_token::temp_path("/d/").filename().string().starts_with(".agent.token."));
}

TEST(AgentToken, FailedWriteReportsAndLeavesNoTemporaryFile) {
    TempDir dir;
    // A folder in the token file's place cannot be read as a token nor replaced by one.
    fs::create_directory(dir.path() / "agent.token");
    auto token = agent_token::load_or_create(dir.path(), MapEnvironment{});
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"agent.token"});
}

TEST(GatewayEndpoint, PublishedUrls) {
    struct Row {
        ListenAddress address;
        const char* url;
    };
    const Row rows[] = {
        {{"127.0.0.1", 17800}, "ws://127.0.0.1:17800/rpc"},
        {{"0.0.0.0", 17800}, "ws://127.0.0.1:17800/rpc"},
        {{"::", 9000}, "ws://[::1]:9000/rpc"},
        {{"::1", 9000}, "ws://[::1]:9000/rpc"},
        {{"192.168.1.20", 1}, "ws://192.168.1.20:1/rpc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address.ip);
        auto url = gateway_rpc_url(row.address);
        ASSERT_TRUE(url.ok());
        EXPECT_EQ(*url, row.url);
    }
    // Only literal IP addresses are accepted; a host name gives an error, not a lookup.
    EXPECT_FALSE(gateway_rpc_url({"localhost", 1}).ok());
}

TEST(GatewayEndpoint, DirectoryByModeAndTokenFile) {
    EXPECT_EQ(gateway_endpoint_dir(false, std::nullopt, "/data"), std::nullopt);
    EXPECT_EQ(gateway_endpoint_dir(true, std::nullopt, "/data"), fs::path("/data"));
    EXPECT_EQ(gateway_endpoint_dir(true, std::string("/tokens/agent.token"), "/data"), fs::path("/tokens"));
    // A bare file name has an empty parent path, which must come out as the current folder.
    EXPECT_EQ(gateway_endpoint_dir(true, std::string("agent.token"), "/data"), fs::path("."));
}

TEST(GatewayEndpoint, WritesExactBytesAndLeavesAnEqualFileUntouched) {
    TempDir dir;
    const fs::path file = dir.path() / "gateway-endpoint.json";
    ASSERT_TRUE(GatewayEndpointFile::write(dir.path(), dir.path(), {"0.0.0.0", 17800}).ok());
    EXPECT_EQ(read_file(file), R"({"rpcUrl":"ws://127.0.0.1:17800/rpc"})");
    EXPECT_EQ(mode_of(file), 0600u);

    // Moving the time back an hour makes any rewrite visible, even where file times are coarse.
    const auto old_time = fs::last_write_time(file) - std::chrono::hours(1);
    fs::last_write_time(file, old_time);
    ASSERT_TRUE(GatewayEndpointFile::write(dir.path(), dir.path(), {"127.0.0.1", 17800}).ok());
    EXPECT_EQ(fs::last_write_time(file), old_time) << "same bytes: no write";

    // Changing the port to 17801 changes the bytes, which shows that an existing file is still
    // replaced when its content is out of date.
    ASSERT_TRUE(GatewayEndpointFile::write(dir.path(), dir.path(), {"127.0.0.1", 17801}).ok());
    EXPECT_EQ(read_file(file), R"({"rpcUrl":"ws://127.0.0.1:17801/rpc"})");
}

}  // namespace
}  // namespace quorvale::agent::state
