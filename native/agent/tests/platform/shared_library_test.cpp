// Tests of opening a system library at run time and filling a function table from it.
#include "platform/shared_library.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace quorvale::agent::platform {
namespace {

TEST(SharedLibrary, BoundFunctionsAreTheLibrarysOwn) {
    auto libc = SharedLibrary::open("libc.so.6");
    ASSERT_TRUE(libc.ok()) << libc.error().display();
    decltype(&std::strlen) length = nullptr;
    decltype(&std::strcmp) compare = nullptr;
    FunctionBinder bind(*libc);
    bind(length, "strlen")(compare, "strcmp");
    ASSERT_TRUE(bind.finish().ok());
    EXPECT_EQ(length("quorvale"), 8u);
    EXPECT_LT(compare("a", "b"), 0);
}

TEST(SharedLibrary, AMissingLibraryIsAnErrorNamingIt) {
    auto missing = SharedLibrary::open("libquorvale-absent.so.1");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().display().starts_with("could not load libquorvale-absent.so.1: "))
        << missing.error().display();
}

TEST(SharedLibrary, TheFirstMissingFunctionIsTheErrorAndStopsTheBinding) {
    auto libc = SharedLibrary::open("libc.so.6");
    ASSERT_TRUE(libc.ok()) << libc.error().display();
    decltype(&std::strlen) before = nullptr;
    decltype(&std::strlen) absent = nullptr;
    decltype(&std::strlen) after = nullptr;
    FunctionBinder bind(*libc);
    bind(before, "strlen")(absent, "quorvale_absent_function")(after, "strnlen_absent_too");
    auto bound = bind.finish();
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error().display(), "libc.so.6 has no function quorvale_absent_function");
    EXPECT_NE(before, nullptr);
    EXPECT_EQ(absent, nullptr);
    EXPECT_EQ(after, nullptr);
}

}  // namespace
}  // namespace quorvale::agent::platform
