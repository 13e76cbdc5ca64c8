// Tests of opening a system library at run time and filling a function table from it.
#include "platform/shared_library.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <set>
#include <string>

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

// This process's resident KiB of the code of the library whose file name holds `name`.
long resident_code_kib(const std::string& name) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool code = false;
    long kib = 0;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first, perms, offset, device, inode, path;
        fields >> first;
        if (first.find('-') != std::string::npos && fields >> perms >> offset >> device >> inode) {
            fields >> path;
            code = perms == "r-xp" && path.find(name) != std::string::npos;
        } else if (code && first == "Rss:") {
            long value = 0;
            fields >> value;
            kib += value;
        }
    }
    return kib;
}

// libssl cannot be unloaded (it is linked not to be): closed, it stays, and the process gives back
// the pages of its code, which still runs when called again.
TEST(SharedLibrary, ALibraryThatStaysAfterUnloadGivesBackItsCodeAndStillRuns) {
    constexpr const char* kStaying = "libssl.so.3";
    if (void* loaded = ::dlopen(kStaying, RTLD_NOW | RTLD_NOLOAD)) {
        ::dlclose(loaded);
        GTEST_SKIP() << kStaying << " was loaded before the test";
    }
    // TLS_method(): libssl's own code, answering with libssl's own table.
    using Method = const void* (*)();
    auto opened = SharedLibrary::open(kStaying);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    Method method = nullptr;
    FunctionBinder bind(*opened);
    bind(method, "TLS_method");
    ASSERT_TRUE(bind.finish().ok());
    const void* expected = method();
    ASSERT_NE(expected, nullptr);
    ASSERT_GT(resident_code_kib("libssl.so"), 0);

    std::move(*opened).unload();
    void* staying = ::dlopen(kStaying, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(staying, nullptr) << "libssl was unloaded: nothing shows what stays";
    EXPECT_EQ(resident_code_kib("libssl.so"), 0);
    EXPECT_EQ(method(), expected);
    EXPECT_GT(resident_code_kib("libssl.so"), 0) << "the call read the code again";
    ::dlclose(staying);
}

// zlib, a library whose code a test runs at will: its opening and its zlibVersion().
struct OpenedZlib {
    SharedLibrary library;
    const char* (*version)() = nullptr;
};

Result<OpenedZlib, Error> open_zlib() {
    auto opened = SharedLibrary::open("libz.so.1");
    if (!opened) return Err(opened.error());
    OpenedZlib zlib{std::move(opened).value()};
    FunctionBinder bind(zlib.library);
    bind(zlib.version, "zlibVersion");
    if (auto bound = bind.finish(); !bound) return Err(bound.error());
    return zlib;
}

// Pointers the loader relocates at the start before it makes them read-only: those pages are this
// process's own copies, unlike the file's pages of code.
const char* const kRelocated[] = {"first", "second", "third"};

// Given back, a library's code is no longer resident and still runs when called again; what the
// loader relocated in the program reads as before, and so does what the program wrote.
TEST(SharedLibrary, ReleasingTheUnwrittenPagesOfEveryObjectKeepsCodeRunningAndWrittenDataWhole) {
    auto zlib = open_zlib();
    ASSERT_TRUE(zlib.ok()) << zlib.error().display();
    const std::string expected = zlib->version();
    ASSERT_GT(resident_code_kib("libz.so"), 0);
    static std::string written;
    written = "kept";

    release_unwritten_pages();
    EXPECT_EQ(resident_code_kib("libz.so"), 0);
    EXPECT_EQ(zlib->version(), expected);
    EXPECT_GT(resident_code_kib("libz.so"), 0) << "the call read the code again";
    // Read through a volatile index, so that the compiler cannot know the answer.
    volatile std::size_t index = 1;
    EXPECT_STREQ(kRelocated[index], "second");
    EXPECT_EQ(written, "kept");
    std::move(zlib->library).unload();
}

// Closing a library that drew others in gives back the code of everything loaded, a library that
// was there before included, and that code still runs.
TEST(SharedLibrary, ClosingALibraryThatDrewOthersInGivesBackTheCodeOfEveryObject) {
    constexpr const char* kDrawing = "libssl.so.3";
    if (void* loaded = ::dlopen(kDrawing, RTLD_NOW | RTLD_NOLOAD)) {
        ::dlclose(loaded);
        GTEST_SKIP() << kDrawing << " was loaded before the test";
    }
    auto earlier = open_zlib();
    ASSERT_TRUE(earlier.ok()) << earlier.error().display();
    const std::string expected = earlier->version();
    ASSERT_GT(resident_code_kib("libz.so"), 0);

    auto drawing = SharedLibrary::open(kDrawing);
    ASSERT_TRUE(drawing.ok()) << drawing.error().display();
    std::move(*drawing).unload();
    EXPECT_EQ(resident_code_kib("libz.so"), 0);
    EXPECT_EQ(earlier->version(), expected);
    std::move(earlier->library).unload();
}

// The loaded objects that carry thread-local data, by path.
std::set<std::string> objects_with_thread_local_data() {
    std::set<std::string> found;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_TLS && info->dlpi_name != nullptr) {
                    static_cast<std::set<std::string>*>(out)->insert(info->dlpi_name);
                }
            }
            return 0;
        },
        &found);
    return found;
}

// The sanitizer build links the thread-local libraries that the agent's later openings would load
// (the leak check misreads thread-local blocks allocated after the start): opening each library the
// agent opens then loads none. A new dependency with such data is named here.
TEST(SharedLibrary, TheLibrariesTheAgentOpensLoadNoThreadLocalDataInTheSanitizerBuild) {
#if !defined(QUORVALE_SANITIZED)
    GTEST_SKIP() << "only the sanitizer build links them from the start";
#else
    for (const char* soname : {"libcurl.so.4", "libsodium.so.23", "libarchive.so.13"}) {
        SCOPED_TRACE(soname);
        const auto before = objects_with_thread_local_data();
        auto opened = SharedLibrary::open(soname);
        ASSERT_TRUE(opened.ok()) << opened.error().display();
        std::set<std::string> added;
        for (const auto& path : objects_with_thread_local_data()) {
            if (!before.contains(path)) added.insert(path);
        }
        std::move(*opened).unload();
        EXPECT_TRUE(added.empty()) << "loaded with thread-local data: " << *added.begin();
    }
#endif
}

}  // namespace
}  // namespace quorvale::agent::platform
