/*
 * Checks that an operating system error reads as its description followed by its number, whether
 * it is given as a plain errno value or as a std::error_code.
 */
#include "base/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvale {
namespace {

TEST(OsErrorText, DescriptionThenNumber) {
    struct Row {
        int value;
        std::string expected;
    };
    // The expected text is built from strerror, so the rows follow the wording of the platform's C
    // library.
    const Row rows[] = {
        {EACCES, std::string(std::strerror(EACCES)) + " (os error " + std::to_string(EACCES) + ")"},
        {ENOENT, std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")"},
        {EXDEV, std::string(std::strerror(EXDEV)) + " (os error " + std::to_string(EXDEV) + ")"},
        {ENOSPC, std::string(std::strerror(ENOSPC)) + " (os error " + std::to_string(ENOSPC) + ")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(os_error_text(row.value), row.expected);
        EXPECT_EQ(os_error_text(std::error_code(row.value, std::generic_category())), row.expected);
    }
    // A literal text pins the exact format, relying on EACCES being 13.
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace quorvale
