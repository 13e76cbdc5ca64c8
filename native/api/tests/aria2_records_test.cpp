// The aria2 records: GIDs and their resolution, the status, file, URI and option objects, the
// readers of a new download's options and the normalisers of the global options.
#include <gtest/gtest.h>

#include "aria2/records.hpp"
#include "aria2_test_support.hpp"
#include "jsonrpc/aria2_methods.hpp"
#include "protocol/tape.hpp"

namespace quorvale::api {
namespace {

using testing::task_of;

// Checks the aria2 record builders and option readers directly, with no host or RPC call in
// between. Tasks come from task_of and are adjusted field by field before a record is built from
// them. Built records are mostly compared as the text compact() gives, so the order of keys is
// part of what is checked. Option input goes the other way, from JSON text through object_of()
// into the readers. Many tests are tables of rows, where one outcome column holds either the value
// or the error message.
std::string compact(const boost::json::value& value) {
    std::string out;
    protocol::json_writer::value(out, value);
    return out;
}

// The text must hold a JSON object, as as_object throws on another kind. parse_task_options takes
// a pointer, so its callers keep the returned object in a variable first.
boost::json::object object_of(std::string_view text) {
    return protocol::json_text::parse_value(text).value().as_object();
}

TEST(Aria2Records, GidsComeFromTheTaskIdAndSessionIdsStay) {
    // A GID is the task id without dashes, in lower case, cut to 16 digits. A shorter id is not
    // padded, and one of dashes alone gives an empty GID.
    EXPECT_EQ(aria2::gid_for_task("0F8B0A3E-1C2D-4E5F-9A6B-7C8D9E0F1A2B"), "0f8b0a3e1c2d4e5f");
    EXPECT_EQ(aria2::gid_for_task("ab-c"), "abc");
    EXPECT_EQ(aria2::gid_for_task("----"), "");
    const std::string& session = aria2::session_id();
    EXPECT_EQ(session.size(), 40u);
    EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Comparing addresses shows that each call returns a reference to the same stored string, not
    // a new one.
    EXPECT_EQ(&aria2::session_id(), &session);
    EXPECT_EQ(aria2::session_id(), session);
}

TEST(Aria2Records, GidResolutionByPrefix) {
    // The first two ids agree for eight digits and differ at the ninth, "1" against "f".
    const std::vector<protocol::TaskDto> tasks = {
        task_of("0f8b0a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b", 1),
        task_of("0f8b0a3e-ffff-4e5f-9a6b-7c8d9e0f1a2b", 0),
        task_of("12345678-aaaa-4bbb-8ccc-dddddddddddd", 2),
    };
    struct Row {
        std::string gid;
        std::string outcome;  // the task id found, or the message
    };
    // Case and dashes are ignored, and the GID must be a prefix of the whole 32-digit id, so 33
    // digits cannot match and "ffff" from the middle of an id does not. An empty GID, or one of
    // dashes alone, would be a prefix of every id and must find nothing. The message repeats the
    // GID as it was typed.
    const std::vector<Row> rows = {
        {"0F8B0A3E-1C2D4E5F", "0f8b0a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b"},
        {"0f8b0a3e1c2d4e5f", "0f8b0a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b"},
        {"123456", "12345678-aaaa-4bbb-8ccc-dddddddddddd"},
        {"12345678aaaa4bbb8cccdddddddddddd", "12345678-aaaa-4bbb-8ccc-dddddddddddd"},
        {"12345678aaaa4bbb8cccdddddddddddd0", "GID 12345678aaaa4bbb8cccdddddddddddd0 is not found"},
        {"0f8b0a3e", "GID 0f8b0a3e is not unique"},
        {"1234g", "GID 1234g is not found"},
        {"", "GID  is not found"},
        {"--", "GID -- is not found"},
        {"ffff", "GID ffff is not found"},
    };
    for (const auto& row : rows) {
        auto found = aria2::resolve_gid(tasks, row.gid);
        EXPECT_EQ(found.ok() ? found->task_id : found.error(), row.outcome) << row.gid;
    }
}

TEST(Aria2Records, StatusFileUriAndOptionObjects) {
    auto done = task_of("0f8b0a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b", 3);
    done.total_bytes = 10;
    done.downloaded_bytes = 10;
    // The negative download speed is written as "0", while the upload speed of 7 passes through.
    // Numbers are strings throughout, as is the "selected" flag.
    EXPECT_EQ(compact(aria2::status_record(done, -5, 7)),
              R"({"gid":"0f8b0a3e1c2d4e5f","status":"complete","totalLength":"10","completedLength":"10",)"
              R"("uploadLength":"0","downloadSpeed":"0","uploadSpeed":"7","connections":"0","numPieces":"0",)"
              R"("pieceLength":"0","dir":"/downloads","files":[{"index":"1","path":"/downloads/a.bin","length":"10",)"
              R"("completedLength":"10","selected":"true","uris":[{"uri":"https://files.example/a.bin","status":"used"}]}],)"
              R"("errorCode":"0","errorMessage":""})");
    auto failed = task_of("ab", 4);
    failed.error_message = "boom";
    const auto failed_record = aria2::status_record(failed, 0, 0);
    EXPECT_EQ(failed_record.at("errorCode"), "1");
    EXPECT_EQ(failed_record.at("errorMessage"), "boom");
    // The error fields belong to finished tasks only, so an active one has no errorCode at all.
    const auto active = aria2::status_record(task_of("ab", 1), 0, 0);
    EXPECT_FALSE(active.contains("errorCode"));
    // An unknown status gets the word "error" but no errorCode, so a reader must not expect the
    // two to come together.
    const auto odd = aria2::status_record(task_of("ab", 7), 0, 0);
    EXPECT_EQ(odd.at("status"), "error");
    EXPECT_FALSE(odd.contains("errorCode"));
    const std::vector<std::pair<std::int32_t, std::string_view>> words = {
        {0, "waiting"}, {1, "active"}, {2, "paused"}, {3, "complete"}, {4, "error"}, {5, "active"}, {-1, "error"}};
    for (const auto& [status, word] : words) EXPECT_EQ(aria2::status_word(status), word) << status;

    // An empty folder leaves the bare name, a trailing slash is not doubled, and an absolute file
    // name replaces the folder altogether.
    auto paths = task_of("ab", 0);
    paths.save_dir = "";
    EXPECT_EQ(aria2::file_record(paths).at("path"), "a.bin");
    paths.save_dir = "/d/";
    EXPECT_EQ(aria2::file_record(paths).at("path"), "/d/a.bin");
    paths.file_name = "/elsewhere/b";
    EXPECT_EQ(aria2::file_record(paths).at("path"), "/elsewhere/b");

    EXPECT_EQ(compact(aria2::uri_list(" \t ")), "[]");
    EXPECT_EQ(compact(aria2::uri_list("")), "[]");
    // Blank text gives an empty list, but other text keeps its spaces.
    EXPECT_EQ(compact(aria2::uri_list(" x ")), R"([{"uri":" x ","status":"used"}])");

    auto options = task_of("ab", 0);
    EXPECT_EQ(compact(aria2::task_option_record(options)), R"({"dir":"/downloads","out":"a.bin"})");
    options.proxy_url = "http://p";
    options.checksum = "sha-256=00";
    options.ignore_tls_errors = true;
    // Fields that are empty are left out rather than written as "", so clearing save_dir removes
    // the dir key.
    options.save_dir.clear();
    EXPECT_EQ(compact(aria2::task_option_record(options)),
              R"({"out":"a.bin","all-proxy":"http://p","checksum":"sha-256=00","check-certificate":"false"})");
    EXPECT_EQ(aria2::decimal(-42), "-42");
}

TEST(Aria2Records, KeyFilterAndTextLists) {
    const boost::json::value record = aria2::status_record(task_of("ab", 1), 0, 0);
    const std::vector<std::string> keys = {"status", "gid", "nothing"};
    // The result follows the record's order, not the filter's: status is asked for first, but gid
    // comes first. Unknown keys are dropped.
    EXPECT_EQ(compact(aria2::filter_keys(record, keys)), R"({"gid":"ab","status":"active"})");
    // An empty filter means the whole record, not an empty one.
    EXPECT_EQ(aria2::filter_keys(record, {}), record);
    EXPECT_EQ(aria2::filter_keys(boost::json::value("x"), keys), boost::json::value("x"));
    const boost::json::value mixed = boost::json::array{"a", 1, "b", nullptr};
    EXPECT_EQ(aria2::string_list(&mixed), (std::vector<std::string>{"a", "b"}));
    // A lone string is not read as a list of one; it gives no keys, which the filter then takes as
    // no filter.
    const boost::json::value text = "gid";
    EXPECT_TRUE(aria2::string_list(&text).empty());
    EXPECT_TRUE(aria2::string_list(nullptr).empty());
}

TEST(Aria2Records, TaskOptionsOfANewDownload) {
    // A null pointer stands for a call without options and gives the defaults, not an error.
    auto plain = aria2::parse_task_options(nullptr);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->split, 0);
    EXPECT_FALSE(plain->headers);

    // Even a well-formed 16-digit GID is refused, and the other options do not matter then.
    const auto with_gid = object_of(R"({"out":"a","gid":"0123456789abcdef"})");
    auto refused = aria2::parse_task_options(&with_gid);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "GID reservation is not supported");

    // Several sources compete here: a referer option and a Referer header, two proxies, two
    // cookies and three spellings or repeats of X-A. The last two header entries have no colon or
    // are not text, and are skipped.
    const auto full = object_of(
        R"({"out":"o","dir":"/d","referer":"http://r","split":"-7","http-proxy":"http://h","https-proxy":"http://s",)"
        R"("user-agent":"ua","checksum":"md5=1","http-user":"u","http-passwd":"p","check-certificate":false,"pause":"true",)"
        R"("header":["Referer: http://other","Cookie: a=1","X-A: 1","COOKIE: b=2","x-a: 2","X-A:  3 ","no colon",7]})");
    auto read = aria2::parse_task_options(&full);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->out, "o");
    EXPECT_EQ(read->dir, "/d");
    EXPECT_EQ(read->referer, "http://r");
    // Cookie is matched without regard to case, and the later of the two lines wins.
    EXPECT_EQ(read->cookie, "b=2");
    EXPECT_EQ(read->proxy, "http://h");
    EXPECT_EQ(read->user_agent, "ua");
    EXPECT_EQ(read->checksum, "md5=1");
    EXPECT_EQ(read->http_user, "u");
    EXPECT_EQ(read->http_passwd, "p");
    // The reader does not limit the range, so a negative split comes through unchanged.
    EXPECT_EQ(read->split, -7);
    EXPECT_TRUE(read->ignore_tls_errors);
    EXPECT_TRUE(read->pause);
    ASSERT_TRUE(read->headers);
    // Names that differ in case stay separate entries, while the second X-A replaces the first and
    // its value is trimmed.
    EXPECT_EQ(*read->headers, (protocol::HeaderMap{{"X-A", "3"}, {"x-a", "2"}}));

    struct SplitRow {
        std::string options;
        std::int32_t split;
    };
    // Split must be a string that is wholly a 32-bit integer: a JSON number, a leading space or
    // 2147483648, one above the maximum, all fall back to 0. A plus sign is allowed, and the
    // minimum still fits.
    const std::vector<SplitRow> splits = {
        {R"({"split":8})", 0}, {R"({"split":"8"})", 8}, {R"({"split":" 8"})", 0}, {R"({"split":"+8"})", 8},
        {R"({"split":"2147483648"})", 0}, {R"({"split":"-2147483648"})", -2147483648}, {R"({"split":""})", 0},
    };
    for (const auto& row : splits) {
        const auto options = object_of(row.options);
        EXPECT_EQ(aria2::parse_task_options(&options)->split, row.split) << row.options;
    }
    // One header may be given as a plain string. An all-proxy of the wrong type still takes
    // precedence, so http-proxy is not used and the proxy stays empty. The number 1 does not count
    // as true for pause.
    const auto header_referer = object_of(R"({"header":"Referer: http://h","all-proxy":5,"http-proxy":"x","pause":1})");
    auto second = aria2::parse_task_options(&header_referer);
    EXPECT_EQ(second->referer, "http://h");
    EXPECT_EQ(second->proxy, "");
    EXPECT_FALSE(second->pause);
    EXPECT_FALSE(second->headers);
}

TEST(Aria2Records, GlobalOptionNormalisers) {
    struct Row {
        Result<std::string, std::string> (*normalise)(std::string_view);
        std::string input;
        std::string outcome;
    };
    // Unit sizes multiply by powers of 1024, so 3g is 3 * 1024 * 1024 * 1024 = 3221225472. When
    // the product overflows it stops at the 64-bit limit of its sign, whereas an integer too large
    // to parse is an error. Booleans are trimmed but case-sensitive, and plain text is not even
    // trimmed.
    const std::vector<Row> rows = {
        {&aria2::normalise_unit_size, "1K", "1024"},
        {&aria2::normalise_unit_size, " 2 m ", "2097152"},
        {&aria2::normalise_unit_size, "3g", "3221225472"},
        {&aria2::normalise_unit_size, "-1k", "-1024"},
        {&aria2::normalise_unit_size, "10", "10"},
        {&aria2::normalise_unit_size, "1.5M", "invalid unit number: 1.5M"},
        {&aria2::normalise_unit_size, "  ", "empty unit number"},
        {&aria2::normalise_unit_size, "M", "invalid unit number: M"},
        {&aria2::normalise_unit_size, "9223372036854775807G", "9223372036854775807"},
        {&aria2::normalise_unit_size, "-9223372036854775807K", "-9223372036854775808"},
        {&aria2::normalise_integer, " +5 ", "5"},
        {&aria2::normalise_integer, "-0", "0"},
        {&aria2::normalise_integer, "9223372036854775808", "invalid integer: 9223372036854775808"},
        {&aria2::normalise_integer, " x", "invalid integer:  x"},
        {&aria2::normalise_boolean, " true ", "true"},
        {&aria2::normalise_boolean, "True", "invalid boolean: True"},
        {&aria2::normalise_text, " as is ", " as is "},
    };
    for (const auto& row : rows) {
        auto out = row.normalise(row.input);
        EXPECT_EQ(out.ok() ? out.value() : out.error(), row.outcome) << row.input;
    }

    // The numeric split and the unknown key are dropped without an error, so three of the five
    // options remain.
    auto pairs = aria2::global_options_to_config(object_of(
        R"({"max-overall-download-limit":"1K","split":5,"remote-time":"false","dir":"/x","unknown":"1"})"));
    ASSERT_TRUE(pairs.ok());
    EXPECT_EQ(pairs.value(), (std::map<std::string, std::string>{
                                 {"default_save_dir", "/x"}, {"speed_limit_bytes", "1024"}, {"use_server_time", "false"}}));
    // Text that cannot be normalised fails the call, and the message names the aria2 option, not
    // the config key.
    auto refused = aria2::global_options_to_config(object_of(R"({"split":"many"})"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "The value many is invalid for --split.");
}

TEST(Aria2Records, WaitingAndStoppedWindows) {
    struct Row {
        std::int64_t offset;
        std::int64_t num;
        std::vector<std::size_t> positions;
    };
    // The list has five entries, so offset -1 is position 4 and the window then runs down: 4, 3.
    // Offset -5 is position 0 with nothing before it, and -6 lies outside and gives nothing. The
    // rows with the 64-bit limits guard the arithmetic: 1 + INT64_MAX would overflow, yet the
    // answer must be positions 1 to 4.
    const std::vector<Row> rows = {
        {0, 2, {0, 1}},  {3, 10, {3, 4}}, {5, 1, {}},  {0, 0, {}},      {-1, 2, {4, 3}},
        {-5, 3, {0}},    {-6, 3, {}},     {-1, 100, {4, 3, 2, 1, 0}},     {INT64_MIN, INT64_MAX, {}},
        {INT64_MAX, INT64_MAX, {}},       {1, INT64_MAX, {1, 2, 3, 4}},   {-2, 1, {3}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(aria2::listing_window(5, row.offset, row.num), row.positions) << row.offset << "," << row.num;
    }
}

}  // namespace
}  // namespace quorvale::api
