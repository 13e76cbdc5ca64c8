// platform_tools.hpp: where the system tools of another platform's install road are found. This
// system has no disk-image, copy-with-metadata or code-signing tools at their absolute paths,
// so the table maps none of them, and a run of one fails as a missing program does. Builds with
// test hooks read QUORVALE_TEST_PLATFORM_TOOLS: a folder whose files stand in for the tools by
// name ("hdiutil" for "/usr/bin/hdiutil").
#pragma once

#include <filesystem>
#include <optional>

namespace quorvale::agent::platform {

// The file to run for `program`; none when this system has no such tool.
std::optional<std::filesystem::path> platform_tool(const std::filesystem::path& program);

}  // namespace quorvale::agent::platform
