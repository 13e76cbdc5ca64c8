/*
 * Checks the JSON form of the hello in which a device describes itself. Writing and reading are
 * tested against each other on clean values, then reading is tested alone on bad ones. The reader
 * is strict about the object and its version and lenient about the rest: a member it cannot use is
 * dropped or shortened, and the hello still counts.
 */
#include "link/hello.hpp"

#include <gtest/gtest.h>

namespace quorvale::link {
namespace {

std::string hello_repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Optional members are left out when unset, but addrs is written even when empty. The round trips
// compare equal because these values are already in the form the reader produces, for example with
// the port given.
TEST(LinkHello, WritesVersionFirstAndAddressesAlways) {
    const LinkHello bare;
    EXPECT_EQ(bare.to_json(), R"({"v":2,"addrs":[]})");
    EXPECT_EQ(LinkHello::from_json(bare.to_json()), bare);

    const LinkHello full{.addrs = {"10.0.0.2:17800", "https://box"},
                         .name = "Desk \"1\"",
                         .platform = "macos",
                         .app_version = "0.6.3",
                         .cloud_device_id = "dev-1",
                         .default_save_dir = "/Users/a/Downloads",
                         .path_style = "posix"};
    EXPECT_EQ(full.to_json(),
              R"({"v":2,"addrs":["10.0.0.2:17800","https://box"],"name":"Desk \"1\"","platform":"macos",)"
              R"("appVersion":"0.6.3","cloudDeviceId":"dev-1","defaultSaveDir":"/Users/a/Downloads","pathStyle":"posix"})");
    EXPECT_EQ(LinkHello::from_json(full.to_json()), full);
}

TEST(LinkHello, RefusesOnlyAMissingObjectOrVersion) {
    // The version must be the integer 2: the string "2", the fraction form 2.0 and the number 3
    // are all refused.
    for (const char* text : {R"({})", R"({"v":"2"})", R"({"v":2.0})", R"({"v":3})", "[2]", "not json", ""}) {
        EXPECT_EQ(LinkHello::from_json(text), std::nullopt) << text;
    }
    // Every known member here has a wrong type or an unusable value, so the result must equal a
    // default hello.
    const auto read = LinkHello::from_json(
        R"({"v":2,"addrs":"10.0.0.1","name":7,"platform":null,"appVersion":[],"cloudDeviceId":"a b",)"
        R"("defaultSaveDir":{},"pathStyle":"Windows","extra":1})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, LinkHello{});
}

TEST(LinkHello, ReadingCleansEveryField) {
    // The limit of four counts accepted, distinct addresses, not entries read: in the second row
    // 5, "bad host" and the ftp address are skipped, a4 is the fourth taken and a5 is dropped. A
    // host without a port gets 17800. Names and platforms that are too long are cut, whereas a
    // save directory of 1025 bytes is dropped whole, since a cut path would name another
    // directory.
    const struct {
        const char* name;
        std::string members;  // after "v":2
        LinkHello expected;
    } rows[] = {
        {"first four of six", R"("addrs":["a1","a2","a3","a4","a5","a6"])",
         {.addrs = {"a1:17800", "a2:17800", "a3:17800", "a4:17800"}}},
        {"invalid ones skipped", R"("addrs":["a1",5,"bad host","a2","ftp://x","a3","a4","a5"])",
         {.addrs = {"a1:17800", "a2:17800", "a3:17800", "a4:17800"}}},
        {"same base URL once", R"("addrs":["box","http://box:17800/","HTTP://box:17800"])", {.addrs = {"box:17800"}}},
        {"address over 256 bytes", R"("addrs":[")" + hello_repeat("a", 257) + R"(","b"])", {.addrs = {"b:17800"}}},
        {"name cut to 64", R"("name":")" + hello_repeat("n", 80) + R"(")", {.name = hello_repeat("n", 64)}},
        {"name of controls and spaces", R"("name":" \u0001 \t ")", {}},
        {"platform cut to 32", R"("platform":")" + hello_repeat("p", 40) + R"(")", {.platform = hello_repeat("p", 32)}},
        {"empty cloud id", R"("cloudDeviceId":"")", {}},
        {"cloud id kept as received", R"("cloudDeviceId":"Dev_1-x")", {.cloud_device_id = "Dev_1-x"}},
        {"save dir trimmed", R"("defaultSaveDir":"  /d/x  ")", {.default_save_dir = "/d/x"}},
        {"save dir of 1024 bytes", R"("defaultSaveDir":"/)" + hello_repeat("d", 1023) + R"(")",
         {.default_save_dir = "/" + hello_repeat("d", 1023)}},
        {"save dir of 1025 bytes", R"("defaultSaveDir":"/)" + hello_repeat("d", 1024) + R"(")", {}},
        {"save dir with NUL", R"("defaultSaveDir":"/a\u0000b")", {}},
        {"path style windows", R"("pathStyle":"windows")", {.path_style = "windows"}},
        {"path style capitalised", R"("pathStyle":"Windows")", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto read = LinkHello::from_json(R"({"v":2,)" + row.members + "}");
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, row.expected);
    }
}

}  // namespace
}  // namespace quorvale::link
