// file_icon_test.cpp: checked icon requests, the icon worker (one thread, one request at a time,
// a failed start remembered) and the stand-in renderer's images.
#include "platform/file_icon.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "platform/png.hpp"
#include "platform/thread.hpp"
#include "platform_test_support.hpp"

namespace quorvale::agent::platform {
namespace {

namespace fs = std::filesystem;

// White space around the text is trimmed, leading dots are dropped and letters are lower-cased,
// beyond ASCII too. A separator, control or reserved character left inside refuses the extension
// as a whole, with an empty result.
TEST(FileIcon, ExtensionsAreTrimmedUndottedAndLowerCased) {
    struct Row {
        const char* name;
        std::string_view in;
        std::string_view out;
    };
    // For "..tar.GZ" both leading dots go but the inner one stays: "tar.gz". A line feed at the
    // end counts as white space and is trimmed; the same character between letters survives the
    // trim and refuses the extension.
    const Row rows[] = {
        {"blank, dot, capitals, blank", " .PDF ", "pdf"},
        {"several dots", "..tar.GZ", "tar.gz"},
        {"Unicode white space and letters", "\u3000.\u0416\u00C9\u2003", "\u0436\u00E9"},
        {"slash", "a/b", ""},
        {"line feed inside", "p\ndf", ""},
        {"trailing line feed is trimmed", "pdf\n", "pdf"},
        {"C1 control", "p\u0085df", ""},
        {"DEL", "p\x7f", ""},
        {"reserved characters", "a:b", ""},
        {"backslash", "a\\b", ""},
        {"empty", "", ""},
        {"only dots", "...", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(normalise_icon_extension(row.in), row.out);
    }
}

TEST(FileIcon, APathIsUsedOnlyForProgramsAndIconFilesThatExist) {
    TempDir dir;
    write_file(dir.path() / "Setup.EXE", "MZ");
    write_file(dir.path() / "app.ico", "ico");
    write_file(dir.path() / "image.png", "png");
    // A name that starts with its only dot has no extension for std::filesystem, so this file does
    // not pass as a program.
    write_file(dir.path() / ".exe", "MZ");
    fs::create_directories(dir.path() / "folder.exe");
    fs::create_symlink(dir.path() / "Setup.EXE", dir.path() / "link.exe");
    const std::string root = dir.path().string();
    struct Row {
        const char* name;
        std::optional<std::string> path;
        std::string_view extension;
        bool path_used;
    };
    // A path survives only if it is absolute, leads to a regular file, possibly through a link,
    // and both the file's extension and the requested one name a program or icon type. In the
    // other rows the request falls back to the extension alone.
    const std::vector<Row> rows = {
        {"exe with a capitalised .EXE file", root + "/Setup.EXE", "exe", true},
        {"ico file", root + "/app.ico", ".ICO", true},
        {"a link to a program", root + "/link.exe", "exe", true},
        {"relative path", "Setup.EXE", "exe", false},
        {"missing file", root + "/gone.exe", "exe", false},
        {"directory", root + "/folder.exe", "exe", false},
        {"file of another extension", root + "/image.png", "exe", false},
        {"a name that is only an extension", root + "/.exe", "exe", false},
        {"parent component", root + "/..", "exe", false},
        {"png with a valid path", root + "/image.png", "png", false},
        {"no path", std::nullopt, "exe", false},
        {"extension refused", root + "/Setup.EXE", "ex/e", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const IconRequest request = prepare_icon_request(row.path, row.extension, 32);
        EXPECT_EQ(request.path.has_value(), row.path_used);
        if (request.path) {
            // The path is kept as it was given; a link is not replaced by its target.
            EXPECT_EQ(request.path->string(), *row.path);
        }
    }
    // The file exists and is a program, yet the path is dropped because a PDF icon was asked for;
    // the extension is stored in its normalised form.
    EXPECT_EQ(prepare_icon_request(root + "/Setup.EXE", " .PDF ", 32), (IconRequest{"pdf", std::nullopt, 32}));
}

TEST(FileIcon, SizesAreClampedAndTheImageHasAnAlphaChannel) {
    FileIconService service;
    struct Row {
        std::uint32_t asked;
        std::uint32_t edge;
    };
    // Sizes are held between 16 and 256: 0 becomes 16, 17 passes unchanged, and 1000 and the
    // largest 32-bit value both become 256.
    for (const Row row : {Row{0, 16}, Row{17, 17}, Row{1000, 256}, Row{4'294'967'295u, 256}}) {
        SCOPED_TRACE(row.asked);
        auto png = service.icon(std::nullopt, "zip", row.asked);
        ASSERT_TRUE(png.ok()) << png.error().display();
        const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        ASSERT_TRUE(std::equal(signature.begin(), signature.end(), png->begin()));
        auto image = decode_png_rgba(*png);
        ASSERT_TRUE(image.ok()) << image.error();
        EXPECT_EQ(image->width, row.edge);
        EXPECT_EQ(image->height, row.edge);
        // Transparent margins beside an opaque page.
        EXPECT_EQ(image->rgba[3], 0);
        // Byte offset of the middle pixel, row times width plus column, at four bytes per pixel.
        // For an edge of 17 that is (8 * 17 + 8) * 4 = 576, and its alpha byte is at 579.
        const std::size_t centre = (static_cast<std::size_t>(row.edge / 2) * row.edge + row.edge / 2) * 4;
        EXPECT_EQ(image->rgba[centre + 3], 0xFF);
    }
    // The type decides the colours, and a program's own file decides them for its icon.
    TempDir dir;
    write_file(dir.path() / "a.exe", "first program");
    // All four are drawn at the same size, so a difference in the pixels comes from the type or
    // the file and not from the dimensions.
    const auto zip = decode_png_rgba(*service.icon(std::nullopt, "zip", 16));
    const auto pdf = decode_png_rgba(*service.icon(std::nullopt, "PDF", 16));
    const auto exe = decode_png_rgba(*service.icon(std::nullopt, "exe", 16));
    const auto own = decode_png_rgba(*service.icon((dir.path() / "a.exe").string(), "exe", 16));
    EXPECT_NE(zip->rgba, pdf->rgba);
    EXPECT_NE(exe->rgba, own->rgba);
}

TEST(FileIcon, OneWorkerDrawsOneIconAtATimeAndEachRequesterGetsItsOwn) {
    std::atomic<int> drawing{0};
    std::atomic<int> most{0};
    std::mutex mutex;
    std::set<std::string> threads;
    FileIconService service([&](const IconRequest& request) -> Result<std::vector<std::uint8_t>, std::string> {
        // Raised on entry and lowered before returning, so two overlapping draws would see a count
        // of 2.
        const int now = ++drawing;
        most = std::max(most.load(), now);
        {
            std::lock_guard lock(mutex);
            threads.insert(current_thread_name());
        }
        // Keeps each draw open for a while, giving the other requesters a chance to overlap if the
        // service let them.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        --drawing;
        // The size doubles as the answer, so a mixed-up reply would show: requester 3 asks for 19
        // and must get 19. The sizes 16 to 23 fit in a byte and lie inside the clamped range.
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(request.size)};
    });
    constexpr int kRequesters = 8;
    std::vector<std::thread> requesters;
    // Sized up front so that the vector never reallocates; each thread writes only its own slot,
    // and the slots are read after all threads are joined.
    std::vector<std::optional<std::uint8_t>> answers(kRequesters);
    for (int i = 0; i < kRequesters; ++i) {
        requesters.emplace_back([&, i] {
            auto icon = service.icon(std::nullopt, "txt", static_cast<std::uint32_t>(16 + i));
            if (icon.ok() && icon->size() == 1) answers[i] = (*icon)[0];
        });
    }
    for (auto& requester : requesters) requester.join();
    for (int i = 0; i < kRequesters; ++i) EXPECT_EQ(answers[i], 16 + i) << "requester " << i;
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(threads, (std::set<std::string>{"quorvale-file-icon"}));
}

TEST(FileIcon, AWorkerThatCannotStartIsRememberedAndNeverStartedAgain) {
    log::ScopedCapture capture;
    int starts = 0;
    // This starter never runs the worker function it is given; it counts the attempt and reports a
    // failure.
    FileIconService service(render_standin_icon, [&](std::string_view name, std::function<void()>) -> Result<void, std::string> {
        ++starts;
        EXPECT_EQ(name, "quorvale-file-icon");
        return Err(std::string("Resource temporarily unavailable"));
    });
    // The second request must fail with the same text from the remembered error, which is why the
    // starts below stay at 1 while two failures are logged.
    for (int i = 0; i < 2; ++i) {
        auto icon = service.icon(std::nullopt, "Pdf", 9);
        ASSERT_FALSE(icon.ok());
        EXPECT_EQ(icon.error().display(),
                  "platform integration failed: file icon worker failed to start: Resource temporarily unavailable");
    }
    EXPECT_EQ(starts, 1);
    ASSERT_EQ(capture.count("file icon extraction failed"), 2u);
    const auto line = capture.records().front();
    EXPECT_EQ(line.level, log::Level::debug);
    EXPECT_EQ(line.target, "quorvale_agent::platform::file_icon");
    // The log shows the request as the caller made it: "Pdf" and 9, not the normalised "pdf" and
    // the clamped 16.
    EXPECT_EQ(line.field("extension"), "Pdf");
    EXPECT_EQ(line.field("size"), "9");
    EXPECT_EQ(line.field("error"), "file icon worker failed to start: Resource temporarily unavailable");

    // A thread that ends before it is ready counts as a failed start too.
    FileIconService never_ready(render_standin_icon, [](std::string_view, std::function<void()>) -> Result<void, std::string> {
        // Reports a successful start but drops the worker function without running it, so no ready
        // signal comes. The request must then end with an error and not wait for it.
        return {};
    });
    auto icon = never_ready.icon(std::nullopt, "pdf", 32);
    ASSERT_FALSE(icon.ok());
    EXPECT_EQ(icon.error().display(),
              "platform integration failed: file icon worker failed to start: file icon worker stopped during setup");
}

// All three requests go to one service. The exception is turned into a general error without its
// own text, while a returned error keeps its text behind the prefix.
TEST(FileIcon, ARendererFailureAnswersOnlyItsOwnRequest) {
    FileIconService service([](const IconRequest& request) -> Result<std::vector<std::uint8_t>, std::string> {
        if (request.extension == "boom") throw std::runtime_error("drawing broke");
        if (request.extension == "bad") return Err(std::string("NSBitmapImageRep init failed"));
        return std::vector<std::uint8_t>{1};
    });
    EXPECT_EQ(service.icon(std::nullopt, "boom", 16).error().display(),
              "platform integration failed: file icon renderer panicked");
    EXPECT_EQ(service.icon(std::nullopt, "bad", 16).error().display(),
              "platform integration failed: NSBitmapImageRep init failed");
    // An answer here shows that the worker outlived both the exception and the returned error.
    EXPECT_TRUE(service.icon(std::nullopt, "ok", 16).ok());
}

}  // namespace
}  // namespace quorvale::agent::platform
