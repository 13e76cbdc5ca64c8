// Tests of loading libarchive at run time: every function the log export calls resolves.
#include "server_mode/zip_library.hpp"

#include <gtest/gtest.h>

namespace quorvale::agent::server_mode {
namespace {

TEST(ZipLibrary, LoadsOnceWithEveryFunction) {
    auto first = zip_library();
    ASSERT_TRUE(first.ok()) << first.error().display();
    auto second = zip_library();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*first, *second) << "one table for the process";

    const ZipLibrary& zip = **first;
    archive* writer = zip.write_new();
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(zip.write_set_format_zip(writer), ARCHIVE_OK);
    EXPECT_EQ(zip.write_free(writer), ARCHIVE_OK);
}

}  // namespace
}  // namespace quorvale::agent::server_mode
