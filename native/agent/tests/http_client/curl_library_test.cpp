// Tests of loading libcurl at run time: every function the agent calls resolves, the table
// drives the library, and the library is closed after its last holder.
#include "http_client/curl_library.hpp"

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_files.hpp"

namespace quorvale::agent::http_client {
namespace {

// Whether libcurl is mapped into this process.
bool curl_mapped() {
    return test_files::read_file("/proc/self/maps").find("/libcurl.so") != std::string::npos;
}

TEST(CurlLibrary, OneLoadServesEveryHolderWithEveryFunction) {
    auto first = curl_library();
    ASSERT_TRUE(first.ok()) << first.error().display();
    auto second = curl_library();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(first->get(), second->get()) << "one table while the library is held";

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

TEST(CurlLibrary, TheLastHolderClosesItAndTheNextLoadsItAgain) {
    if (curl_mapped()) GTEST_SKIP() << "libcurl is part of this program";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            auto held = curl_library();
            ASSERT_TRUE(held.ok()) << held.error().display();
            EXPECT_TRUE(curl_library_loaded());
            EXPECT_TRUE(curl_mapped());
            // A transfer that fails at once still runs the whole library: resolver, connect, clean-up.
            const CurlLibrary& curl = **held;
            CURL* easy = curl.easy_init();
            curl.easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:1/");
            curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            EXPECT_EQ(curl.easy_perform(easy), CURLE_COULDNT_CONNECT);
            curl.easy_cleanup(easy);
        }
        EXPECT_FALSE(curl_library_loaded());
        EXPECT_FALSE(curl_mapped()) << "libcurl stays mapped with no holder";
    }
}

// Threads taking and dropping handles at once: each handle they hold is a working library, and
// nothing stays loaded once all are done.
TEST(CurlLibrary, HoldersOnManyThreadsNeverSeeAClosedLibrary) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < 20; ++i) {
                auto held = curl_library();
                if (!held.ok()) {
                    ++failures;
                    continue;
                }
                CURL* easy = (*held)->easy_init();
                if (easy == nullptr) ++failures;
                (*held)->easy_cleanup(easy);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(curl_library_loaded());
}

}  // namespace
}  // namespace quorvale::agent::http_client
