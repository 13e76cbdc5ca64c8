// extract.hpp: unpacking a server package (ZIP or gzip-compressed tar) into a fresh folder.
// libarchive only reads: every entry is judged here and written by our own code below the
// extraction folder, so no entry lands outside it and no link is ever made or followed. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "shell/agent_port.hpp"
#include "update/install/install_error.hpp"

namespace quorvale::agent::update::install {

// The executables a server package brings, in the order they are installed.
inline const std::vector<std::string> kServerExecutables{"quorvale-agent", "vezazazoz"};

// The verdict on an entry name: the relative path to write, nothing (skip), or unsafe.
[[nodiscard]] Result<std::optional<std::filesystem::path>, InstallError> skip_archive_metadata(std::string_view name);

// How much a package may expand to: at most kExtractRatio times its own size (never less than
// kExtractedFloor) and never more than kExtractedSizeLimit, counted over the data of every
// entry written (and, for tar.gz, over the decompressed stream). A bomb is refused part-way.
inline constexpr std::uint64_t kExtractedSizeLimit = 1024ull * 1024 * 1024;
inline constexpr std::uint64_t kExtractRatio = 50;
inline constexpr std::uint64_t kExtractedFloor = 64ull * 1024 * 1024;

class ExtractBudget {
public:
    explicit ExtractBudget(std::uint64_t package_size);
    // Counts `bytes`; false once the total would pass the limit.
    bool take(std::uint64_t bytes);
    std::uint64_t limit() const noexcept { return limit_; }
    // "package expands beyond N bytes".
    InstallError refusal() const;

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

// The Unix mode of a ZIP entry from its central-directory record, or none.
std::optional<std::uint32_t> zip_entry_mode(std::uint8_t host_system, std::uint32_t external_attributes,
                                            std::string_view name);

// The permission bits a file with archive mode `mode` gets: owner read and write always, no
// set-id or sticky bits, and no write for group or others (an installed program others could
// rewrite would run their code).
constexpr std::uint32_t written_permissions(std::uint32_t mode) { return (mode | 0600) & 0755; }

[[nodiscard]] Result<void, InstallError> extract_zip(const std::filesystem::path& package,
                                                     const std::filesystem::path& folder);
[[nodiscard]] Result<void, InstallError> extract_tar_gz(const std::filesystem::path& package,
                                                        const std::filesystem::path& folder);

// The folder holding the package's files: the one folder inside `folder`, or `folder` itself.
[[nodiscard]] Result<std::filesystem::path, InstallError> package_root(const std::filesystem::path& folder);

// Where the executables are replaced and what the relaunch runs: the running program and its
// arguments (without the program name).
struct RunningProgram {
    std::filesystem::path executable;
    std::vector<std::string> args;
};
// This process's, or the executable's lookup failure.
[[nodiscard]] Result<RunningProgram, InstallError> running_program();

// Unpacks `package` into <staging>/extract and swaps the executables in beside `program`; the
// answer is the relaunch of the new agent in place of this process.
[[nodiscard]] Result<shell::RelaunchPlan, InstallError> extract_package_task(const std::filesystem::path& package,
                                                                            const std::filesystem::path& staging,
                                                                            const RunningProgram& program);

}  // namespace quorvale::agent::update::install
