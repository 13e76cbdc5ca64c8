// readme_reference_test.cpp: the README's reference tables held to the program: the route table
// names every route of the router and each listed route answers as the table says, walked against
// a server started as scripts/run starts it; the table of environment variables names every
// variable the program's sources read.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <boost/json/parse.hpp>

#include "agent_dirs.hpp"
#include "base/text.hpp"
#include "server/router.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// parent_path works on the text of the path alone, so QUORVALE_NODE_CLIENTS_DIR must end without a
// slash: a trailing one would use up the first step, and the README and native folders would be
// sought one level too deep.
fs::path reference_checkout_root() { return fs::path(QUORVALE_NODE_CLIENTS_DIR).parent_path().parent_path(); }

// Returns the text between the first pair of backticks, without them: "`GET` or more" gives "GET".
// A cell with no backtick, or with one that is never closed, gives an empty string.
std::string reference_backticked(const std::string& cell) {
    const auto open = cell.find('`');
    const auto close = open == std::string::npos ? std::string::npos : cell.find('`', open + 1);
    return close == std::string::npos ? std::string() : cell.substr(open + 1, close - open - 1);
}

// The cells of each table row under the README heading `heading`, up to the next heading.
std::vector<std::vector<std::string>> reference_table(const std::string& heading) {
    // A README that cannot be opened yields no lines and so no rows. Callers therefore assert that
    // the result is not empty, or a moved file would make their loops pass without checking
    // anything.
    std::ifstream in(reference_checkout_root() / "README.md");
    std::vector<std::vector<std::string>> rows;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#")) {
            // The whole line must equal the heading, "#" marks included. A line starting with "#"
            // under any other text closes the section, even a deeper subheading.
            inside = line == heading;
            continue;
        }
        // Requiring a backtick at the start of the first cell drops the table's title row and its
        // dashed separator, so rows hold data only.
        if (!inside || !line.starts_with("| `")) continue;
        std::vector<std::string> cells;
        // Cells split at " | "; a "|" inside backticks stays in its cell.
        std::string cell;
        bool quoted = false;
        // Starts after the leading "|". A cell is stored when its closing "|" is met, so a row
        // must end with one to keep its last cell: "| `GET` | `/a|b` |" gives "`GET`" and
        // "`/a|b`".
        for (std::size_t i = 1; i < line.size(); ++i) {
            const char c = line[i];
            // The backtick only flips the state here and is still added to the cell below, because
            // reference_backticked and the regular expressions look for it later.
            if (c == '`') quoted = !quoted;
            if (c == '|' && !quoted) {
                cells.push_back(std::string(text::trim_white_space(cell)));
                cell.clear();
            } else {
                cell += c;
            }
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

// One answer the route table lists: a status and, when given, a JSON sample in which "…" stands
// for any text.
struct ListedAnswer {
    unsigned status = 0;
    // Unset when the table gives only a status; the walk then accepts any body that comes with
    // that status.
    std::optional<std::regex> body;
    std::string sample;
};

// Scans a cell from left to right and turns each backticked status into one answer. For "`200`
// `{"ok":true}`; `404`" it returns 200 with a body pattern and 404 without one. A cell with no
// status gives an empty list, which the walk treats as a failure.
std::vector<ListedAnswer> reference_answers(const std::string& cell) {
    // Group 1 is the status and group 2 the sample. Words after "with" and notes in parentheses
    // are consumed but not captured, so a status mentioned inside such a parenthesis does not
    // become an answer of its own.
    static const std::regex answer("`([0-9]{3})`(?: (?:with [^;`]*|\\([^)]*\\)|`([^`]*)`))?");
    std::vector<ListedAnswer> answers;
    for (std::sregex_iterator it(cell.begin(), cell.end(), answer), end; it != end; ++it) {
        ListedAnswer listed{.status = static_cast<unsigned>(std::stoul((*it)[1].str()))};
        if ((*it)[2].matched) {
            listed.sample = (*it)[2].str();
            std::string pattern;
            static const std::string kAny = "…";
            // The sample is rewritten into a regular expression piece by piece: {"id":"…"} becomes
            // ^\{"id":"[\s\S]*"\}$. The loop header has no increment because the two branches
            // advance by different lengths.
            for (std::size_t i = 0; i < listed.sample.size();) {
                // The ellipsis takes several bytes in UTF-8, so it is compared as a run of bytes
                // and skipped as a whole, not tested as one char.
                if (listed.sample.compare(i, kAny.size(), kAny) == 0) {
                    // Unlike a plain dot, this class also matches line breaks, so an ellipsis can
                    // stand for text of several lines.
                    pattern += "[\\s\\S]*";
                    i += kAny.size();
                    continue;
                }
                const char c = listed.sample[i++];
                // JSON samples are full of braces and brackets, which would otherwise act as
                // regular expression syntax instead of matching themselves.
                if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
                pattern += c;
            }
            // The walk uses regex_search, which would accept a sample found anywhere in a longer
            // body; the anchors make the sample account for the body from start to end.
            listed.body = std::regex("^" + pattern + "$");
        }
        answers.push_back(std::move(listed));
    }
    return answers;
}

constexpr std::string_view kRouteHeading = "### The listener's routes";

// Checks one direction only, from the router to the README. The other direction belongs to the
// walk below, which fails for a listed route that has no request or gives an unlisted answer.
TEST(ReadmeReference, TheRouteTableNamesEveryRouteOfTheRouter) {
    std::set<std::string> listed;
    for (const auto& row : reference_table(std::string(kRouteHeading))) {
        ASSERT_GE(row.size(), 4u);
        // Method and path are joined as "GET /ping". Path parameters are compared as text, so the
        // README must spell {id} or {fingerprint} just as the router does.
        listed.insert(reference_backticked(row[0]) + " " + reference_backticked(row[1]));
    }
    ASSERT_FALSE(listed.empty()) << "README.md has no table under " << kRouteHeading;
    for (const auto& route : api::route_table()) {
        for (const auto& method : route.methods) {
            const std::string name = std::string(method.method) + " " + std::string(route.path);
            EXPECT_TRUE(listed.contains(name)) << "README.md's route table lacks " << name;
        }
    }
}

// What the walk sends for each listed route; "$T" is a completed task of the demo download,
// "$D" another task, and "$<member>" the value of that member in an earlier answer.
struct WalkRequest {
    // May carry a query and placeholders. Only the target is filled in before sending; the body
    // goes out as written.
    std::string target;
    std::string body;
    // Sent in addition to the bearer key and content type that the walk puts on each request.
    agent::gateway::testing::Headers headers;
};

// Maps "METHOD path", as the README writes it, to the request that tries the route. The order of
// entries here has no effect: the walk follows the README's rows, so a row that creates a group or
// feed must stand above the rows that use its id.
std::map<std::string, WalkRequest> reference_walk_requests(const std::string& key) {
    const agent::gateway::testing::Headers client{{"X-Quorvale-Client", "readme"}, {"X-Quorvale-Token", key}};
    // This call carries the key in its parameters: with reference-key-1 they read
    // ["token:reference-key-1"].
    const std::string aria2 = R"({"jsonrpc":"2.0","id":1,"method":"aria2.getVersion","params":["token:)" + key + R"("]})";
    // Members left out of an entry stay empty. The task deletion uses $D, so that $T still exists
    // for the rows that come after it. Entries that name something made up, such as
    // no.such.plugin, pass only if the row lists the answer given to that.
    return {
        {"GET /ping", {"/ping"}},
        {"POST /download", {"/download", R"({"url":"https://files.example/a.bin"})", client}},
        {"POST /download/batch", {"/download/batch", R"({"items":[{"url":"https://files.example/b.bin"}]})", client}},
        {"POST /jsonrpc", {"/jsonrpc", aria2}},
        {"GET /jsonrpc", {"/jsonrpc"}},
        {"POST /mcp", {"/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"}},
        {"GET /rpc", {"/rpc"}},
        {"POST /api/v1/link/pair/hello", {"/api/v1/link/pair/hello", "{}"}},
        {"POST /api/v1/link/pair/reveal", {"/api/v1/link/pair/reveal", "{}"}},
        {"POST /api/v1/link/pair/confirm", {"/api/v1/link/pair/confirm", "{}"}},
        {"POST /api/v1/link/tasks", {"/api/v1/link/tasks", "{}"}},
        {"POST /api/v1/link/info", {"/api/v1/link/info", "{}"}},
        {"POST /api/v1/link/unpair", {"/api/v1/link/unpair", "{}"}},
        {"GET /api/v1/info", {"/api/v1/info"}},
        {"GET /api/v1/tasks", {"/api/v1/tasks?status=3"}},
        {"POST /api/v1/tasks", {"/api/v1/tasks", R"({"url":"https://files.example/c.bin"})"}},
        {"PUT /api/v1/tasks/pause", {"/api/v1/tasks/pause"}},
        {"PUT /api/v1/tasks/continue", {"/api/v1/tasks/continue"}},
        {"GET /api/v1/tasks/{id}", {"/api/v1/tasks/$T"}},
        {"PUT /api/v1/tasks/{id}/pause", {"/api/v1/tasks/$T/pause"}},
        {"PUT /api/v1/tasks/{id}/continue", {"/api/v1/tasks/$T/continue"}},
        {"POST /api/v1/tasks/{id}/rename", {"/api/v1/tasks/$T/rename", R"({"fileName":"renamed.bin"})"}},
        {"PUT /api/v1/tasks/{id}/url", {"/api/v1/tasks/$T/url", R"({"url":"https://files.example/d.bin"})"}},
        {"POST /api/v1/tasks/{id}/ignore-plugin-retry", {"/api/v1/tasks/$T/ignore-plugin-retry"}},
        {"DELETE /api/v1/tasks/{id}", {"/api/v1/tasks/$D?deleteFiles=true"}},
        {"GET /api/v1/queues", {"/api/v1/queues"}},
        {"GET /api/v1/site-auth", {"/api/v1/site-auth"}},
        {"PUT /api/v1/site-auth", {"/api/v1/site-auth", R"({"site":"files.example","user":"u","pass":"p"})"}},
        {"GET /api/v1/site-auth/{site}", {"/api/v1/site-auth/files.example"}},
        {"DELETE /api/v1/site-auth/{site}", {"/api/v1/site-auth/files.example"}},
        {"POST /api/v1/resolve/preview", {"/api/v1/resolve/preview", R"({"url":"https://files.example/e.bin"})"}},
        {"GET /api/v1/groups", {"/api/v1/groups"}},
        {"POST /api/v1/groups",
         {"/api/v1/groups",
          R"({"sourceUrl":"https://files.example/set","groupName":"g","items":[{"resolverItem":"f","fileName":"f.bin"}]})"}},
        {"PUT /api/v1/groups/{id}/pause", {"/api/v1/groups/$groupId/pause"}},
        {"PUT /api/v1/groups/{id}/continue", {"/api/v1/groups/$groupId/continue"}},
        {"DELETE /api/v1/groups/{id}", {"/api/v1/groups/$groupId?deleteFiles=true"}},
        {"GET /api/v1/rss", {"/api/v1/rss"}},
        {"POST /api/v1/rss", {"/api/v1/rss", R"({"url":"https://feeds.example/a.xml"})"}},
        {"PUT /api/v1/rss/{id}", {"/api/v1/rss/$sourceId", R"({"url":"https://feeds.example/b.xml"})"}},
        {"POST /api/v1/rss/{id}/refresh", {"/api/v1/rss/$sourceId/refresh"}},
        {"GET /api/v1/rss/{id}/items", {"/api/v1/rss/$sourceId/items"}},
        {"POST /api/v1/rss/{id}/items/action", {"/api/v1/rss/$sourceId/items/action", R"({"itemIds":[],"action":"read"})"}},
        {"DELETE /api/v1/rss/{id}", {"/api/v1/rss/$sourceId"}},
        {"POST /api/v1/rss/validate", {"/api/v1/rss/validate", R"({"url":"https://feeds.example/a.xml"})"}},
        {"GET /api/v1/plugins", {"/api/v1/plugins"}},
        {"POST /api/v1/plugins/install", {"/api/v1/plugins/install", "not a package"}},
        {"POST /api/v1/plugins/install-dev", {"/api/v1/plugins/install-dev", R"({"path":"/no/such/plugin"})"}},
        {"PUT /api/v1/plugins/{identity}/enabled", {"/api/v1/plugins/no.such.plugin/enabled", R"({"enabled":true})"}},
        {"PUT /api/v1/plugins/{identity}/settings", {"/api/v1/plugins/no.such.plugin/settings", "{}"}},
        {"POST /api/v1/plugins/{identity}/auth", {"/api/v1/plugins/no.such.plugin/auth", R"({"action":"begin"})"}},
        {"DELETE /api/v1/plugins/{identity}", {"/api/v1/plugins/no.such.plugin"}},
        {"GET /api/v1/market", {"/api/v1/market"}},
        {"POST /api/v1/market/install", {"/api/v1/market/install", R"({"pluginId":"no.such.plugin"})"}},
        {"POST /api/v1/link/code", {"/api/v1/link/code"}},
        {"DELETE /api/v1/link/code", {"/api/v1/link/code"}},
        {"POST /api/v1/link/discovery", {"/api/v1/link/discovery", R"({"action":"stop"})"}},
        {"GET /api/v1/link/discovered", {"/api/v1/link/discovered"}},
        {"POST /api/v1/link/probe", {"/api/v1/link/probe", R"({"host":"127.0.0.1","port":9})"}},
        {"POST /api/v1/link/pair/begin", {"/api/v1/link/pair/begin", R"({"host":"127.0.0.1","port":9,"code":"123456"})"}},
        {"POST /api/v1/link/pair/finish", {"/api/v1/link/pair/finish", R"({"token":"no-such-pairing","accept":true})"}},
        {"POST /api/v1/link/pair/approve", {"/api/v1/link/pair/approve", R"({"sessionId":"no-such-session","accept":true})"}},
        {"GET /api/v1/link/devices", {"/api/v1/link/devices"}},
        {"DELETE /api/v1/link/devices/{fingerprint}", {"/api/v1/link/devices/no-such-device"}},
        {"POST /api/v1/link/devices/{fingerprint}/tasks",
         {"/api/v1/link/devices/no-such-device/tasks", R"({"url":"https://files.example/g.bin"})"}},
        {"GET /api/v1/setup/status", {"/api/v1/setup/status"}},
        {"POST /api/v1/setup", {"/api/v1/setup", R"({"token":"another-key-2"})"}},
        {"POST /api/web/blobs/torrents", {"/api/web/blobs/torrents", "d4:infod4:name1:xee"}},
        {"POST /api/web/blobs/plugins", {"/api/web/blobs/plugins", "a package"}},
        {"GET /api/web/files/tasks/{id}", {"/api/web/files/tasks/$T"}},
        {"GET /api/web/exports/{id}", {"/api/web/exports/no-such-export"}},
        {"GET /api/web/logs/export", {"/api/web/logs/export"}},
        {"GET /demo/file", {"/demo/file", "", {{"Range", "bytes=0-9"}}}},
    };
}

// Replaces each "$name" with its value: with T as 42, "/api/v1/tasks/$T/pause" becomes
// "/api/v1/tasks/42/pause". A name without a value stays in the target as it is. Names match as
// prefixes, so no new placeholder may begin with $T or $D: $Type would turn into "42ype".
std::string reference_filled(std::string target, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        // Each search starts again at the beginning of the target, so a value must not contain its
        // own placeholder.
        for (auto at = target.find("$" + name); at != std::string::npos; at = target.find("$" + name)) {
            target.replace(at, name.size() + 1, value);
        }
    }
    return target;
}

// Starts one server, prepares two tasks, then sends one request per README row in table order. The
// rows share the server's state and the values map, so an earlier row can affect what a later one
// meets.
TEST(ReadmeReference, EveryListedRouteAnswersAsListed) {
    const auto rows = reference_table(std::string(kRouteHeading));
    ASSERT_FALSE(rows.empty()) << "README.md has no table under " << kRouteHeading;
    const std::string key = "reference-key-1";
    // The folders are declared before the server, so they are destroyed after it and outlast the
    // process that uses them.
    AgentDirs dirs;
    TempDir scenario;
    // The temporary stream is closed at the end of this statement, so the scenario is on disk
    // before the server is started with its path.
    std::ofstream(scenario.path() / "scenario.json") << R"({"transferMs": 50})";
    ServerProcess server(dirs, {{"QUORVALE_DEMO", "1"},
                                {"QUORVALE_TOKEN", key},
                                {"QUORVALE_DAEMON_SCENARIO", (scenario.path() / "scenario.json").string()}});
    ASSERT_NE(server.port, 0) << server.process->stderr_text();
    const agent::gateway::testing::Headers auth{{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    // The download address is the server's own demo route, so the tasks need no outside host. It
    // can be built only now, once the port is known.
    const std::string demo = "http://127.0.0.1:" + std::to_string(server.port) + "/demo/file";

    // A completed task of the demo download and one more to remove.
    std::map<std::string, std::string> values;
    for (const char* name : {"T", "D"}) {
        agent::gateway::testing::HttpReply created;
        // Creation is retried until it succeeds, because the server may answer before it can take
        // tasks. The last reply is kept outside the lambda for the failure message and for reading
        // taskId.
        ASSERT_TRUE(eventually([&] {
            created = server.call("POST", "/api/v1/tasks", auth, R"({"url":")" + demo + R"("})");
            return created.status == 200;
        }, kStartLimit)) << created.status << " " << created.body << server.process->stderr_text();
        values[name] = std::string(json::parse(created.body).at("taskId").as_string());
    }
    // Only T has to finish, as the rows that use $T expect a completed task; D just has to exist
    // until it is deleted.
    ASSERT_TRUE(eventually([&] {
        const auto task = server.call("GET", "/api/v1/tasks/" + values["T"], auth);
        return task.status == 200 && json::parse(task.body).at("status") == 3;
    }, std::chrono::seconds(60))) << "the demo task did not complete";

    const auto requests = reference_walk_requests(key);
    for (const auto& row : rows) {
        const std::string name = reference_backticked(row[0]) + " " + reference_backticked(row[1]);
        SCOPED_TRACE(name);
        const auto request = requests.find(name);
        if (request == requests.end()) {
            // A route without a request is recorded and skipped, so one run reports all such rows.
            // A row without any listed answer ends the test instead.
            ADD_FAILURE() << "the walk sends nothing to " << name << ": add its request to reference_walk_requests";
            continue;
        }
        const auto listed = reference_answers(row[3]);
        ASSERT_FALSE(listed.empty()) << "no answer listed: " << row[3];
        auto headers = auth;
        headers.insert(headers.end(), request->second.headers.begin(), request->second.headers.end());
        // A loaded two-core machine can take longer than a client step to start serving a file.
        const auto reply = server.call(reference_backticked(row[0]), reference_filled(request->second.target, values),
                                       headers, request->second.body, std::chrono::seconds(30));
        // A row may list the same status several times with different samples; one fitting answer
        // is enough.
        const auto match = std::find_if(listed.begin(), listed.end(), [&](const ListedAnswer& answer) {
            return answer.status == reply.status && (!answer.body || std::regex_search(reply.body, *answer.body));
        });
        EXPECT_NE(match, listed.end()) << "README.md lists " << row[3] << "\nthe agent answered " << reply.status << " "
                                       << reply.body.substr(0, 300);
        // Later requests name what earlier answers made.
        if (reply.status == 200 && reply.body.starts_with("{")) {
            // Passing an error code keeps the parser from throwing, so a body that merely starts
            // with a brace is ignored instead of ending the walk.
            boost::system::error_code error;
            const json::value parsed = json::parse(reply.body, error);
            if (!error && parsed.is_object()) {
                for (const auto& member : parsed.as_object()) {
                    // Only text members at the top level are kept, and emplace leaves an existing
                    // value alone, so the first answer to give a name wins. After
                    // {"groupId":"g7"}, "/api/v1/groups/$groupId/pause" is sent as
                    // "/api/v1/groups/g7/pause".
                    if (member.value().is_string()) values.emplace(member.key(), std::string(member.value().as_string()));
                }
            }
        }
    }
}

// The names the program's own sources take from the environment: every literal that looks like a
// variable's name, less the words of other kinds that look the same.
std::set<std::string> reference_names_in_code() {
    // Words are excluded by exact match. A new literal in capitals that is not a variable must be
    // added here, or the environment test will demand a README row for it.
    static const std::set<std::string> kOtherWords = {
        "GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH", "TRACE", "ERROR", "WARN", "INFO", "DEBUG", "OFF",
        "POSIX", "HTTPS", "CDN", "SHA256", "HKDF", "GMT", "DENY", "IHDR", "IDAT", "IEND", "QRVA", "CON", "PRN", "AUX",
        "NUL", "COM", "LPT", "FLOCK", "QUORVALE_"};
    // The quotes must enclose the name directly, and it needs at least three characters: "HOME"
    // counts, while "OK" and "HOME=" do not.
    static const std::regex literal("\"([A-Z][A-Z0-9_]{2,})\"");
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(reference_checkout_root() / "native")) {
        const std::string path = entry.path().string();
        if (!entry.is_regular_file() || path.find("/src/") == std::string::npos) continue;
        if (entry.path().extension() != ".cpp" && entry.path().extension() != ".hpp") continue;
        // The regex iterators point into this string, so it has to be a named variable that lives
        // through the loop. The raw text is searched, so a quoted name in a comment counts too.
        const std::string text = read_file(path);
        for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
            if (!kOtherWords.contains((*it)[1].str())) names.insert((*it)[1].str());
        }
    }
    return names;
}

// Compares both ways: each name found in the sources must be documented, and each documented name
// must occur in the sources.
TEST(ReadmeReference, TheEnvironmentTableNamesEveryVariableTheProgramReads) {
    std::set<std::string> listed;
    static const std::regex named("`([A-Z][A-Z0-9_]*)`");
    for (const auto& row : reference_table("### Environment variables")) {
        // One row may name several variables in its first cell; each is taken. Names in the other
        // cells, such as in a description, do not count as listed.
        for (std::sregex_iterator it(row[0].begin(), row[0].end(), named), end; it != end; ++it) listed.insert((*it)[1].str());
    }
    ASSERT_FALSE(listed.empty()) << "README.md has no table under ### Environment variables";
    const std::string readme = read_file((reference_checkout_root() / "README.md").string());
    const auto in_code = reference_names_in_code();
    for (const auto& name : in_code) {
        // The test hooks are read only by builds that carry them; the README describes each with the tests.
        if (name.starts_with("QUORVALE_TEST_")) {
            // Only the opening backtick is required, so a hook written with a value, as in
            // `NAME=1`, counts as described. The whole README is searched, not just the table.
            EXPECT_NE(readme.find("`" + name), std::string::npos) << "README.md does not describe the test hook " << name;
            continue;
        }
        EXPECT_TRUE(listed.contains(name)) << "the program reads " << name << ", which README.md's table lacks";
    }
    for (const auto& name : listed) {
        // Catches rows left behind when a variable is removed. A listed name shorter than three
        // characters, or one among the excluded words, would also fail here, since the source scan
        // never returns it.
        EXPECT_TRUE(in_code.contains(name)) << "README.md lists " << name << ", which the program does not read";
    }
}

}  // namespace
}  // namespace quorvale::e2e
