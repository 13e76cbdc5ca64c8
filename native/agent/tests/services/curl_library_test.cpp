// Tests of loading libcurl at run time: every function the agent calls resolves, and the table
// drives the library.
#include "services/curl_library.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace quorvale::agent::services {
namespace {

TEST(CurlLibrary, LoadsOnceWithEveryFunction) {
    auto first = curl_library();
    ASSERT_TRUE(first.ok()) << first.error().display();
    auto second = curl_library();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*first, *second) << "one table for the process";

    const CurlLibrary& curl = **first;
    EXPECT_EQ(std::string_view(curl.easy_strerror(CURLE_COULDNT_CONNECT)), "Couldn't connect to server");
    CURL* easy = curl.easy_init();
    ASSERT_NE(easy, nullptr);
    EXPECT_EQ(curl.easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
    curl_slist* headers = curl.slist_append(nullptr, "Accept: */*");
    EXPECT_NE(headers, nullptr);
    curl.slist_free_all(headers);
    curl.easy_cleanup(easy);
}

}  // namespace
}  // namespace quorvale::agent::services
