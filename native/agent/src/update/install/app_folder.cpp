// app_folder.cpp: the write probe and the leftover clean-up.
#include "update/install/app_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "platform/executable.hpp"
#include "update/install/detect.hpp"
#include "update/install/macos.hpp"
#include "update/install/replace.hpp"

namespace quorvale::agent::update::install {

namespace {

// Tests whether files can be made beside an installed program and removes what earlier
// replacements left there. The clean-up starts in cleanup_leftovers_task, which finds the
// executable and the APPIMAGE value; cleanup_leftovers_for then has an unfinished swap settled and
// passes the folder to scan_and_remove with one of the name tests. That order matters, because a
// swap that cannot be settled still needs the files the scan would delete. Staging folders below
// the updates folder are swept separately by sweep_staging.
constexpr log::Logger kInstallModLog("quorvale_agent::update::install");

constexpr std::string_view kProbePrefix = ".quorvale-write-probe-";
constexpr std::string_view kStagingPrefix = ".quorvale-staging-";
constexpr std::string_view kOldSuffix = ".quorvale-old";
constexpr std::string_view kNewMarker = ".quorvale-new-";
constexpr std::string_view kPortableData = "portable_data";

// A version-4 UUID as 32 lower-case hex digits.
std::string uuid_v4_hex() {
    std::array<std::uint8_t, 16> bytes{};
    random_bytes(bytes);
    // The masks set the version and variant bits and leave the other bits random: 0xAB in byte 6
    // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string hex;
    for (auto byte : bytes) hex += fmt::format("{:02x}", byte);
    return hex;
}

}  // namespace

bool probe_install_dir_task(const std::filesystem::path& dir) {
    const auto probe = dir / (std::string(kProbePrefix) + uuid_v4_hex());
    // O_EXCL makes the call fail when the name exists, so the probe cannot open a file that is
    // already there; the random name keeps simultaneous probes apart.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        // errno is copied first, since the logging below could change it.
        const std::error_code ec(errno, std::generic_category());
        kInstallModLog.debug("install directory is not writable", {{"dir", dir.string()}, {"error", os_error_text(ec)}});
        return false;
    }
    ::close(fd);
    std::error_code removed;
    std::filesystem::remove(probe, removed);
    // A probe that stays behind does not change the answer: creating it was the question.
    if (removed) kInstallModLog.debug("could not remove write probe", {{"path", probe.string()}, {"error", os_error_text(removed)}});
    return true;
}

bool old_executable_leftover(std::string_view name) { return name.size() >= kOldSuffix.size() && name.ends_with(kOldSuffix); }

bool bundle_folder_leftover(std::string_view name) {
    if (name.empty()) return false;
    // The marker may stand anywhere in a hidden name, so ".Quorvale.app.old-12" matches and
    // "Quorvale.app.old-12" does not.
    if (name.front() == '.' && name.find(".app.old-") != std::string_view::npos) return true;
    if (name.front() == '.' && name.starts_with(kStagingPrefix)) return true;
    return old_executable_leftover(name);
}

bool new_executable_leftover(std::string_view name) {
    // Both the leading dot and the marker are required: ".agent.quorvale-new-7" matches,
    // "agent.quorvale-new-7" is left alone.
    return !name.empty() && name.front() == '.' && name.find(kNewMarker) != std::string_view::npos;
}

void scan_and_remove(const std::filesystem::path& folder, unsigned depth,
                     const std::function<bool(std::string_view)>& matches, const std::filesystem::path& running) {
    // The file of the running program is never a leftover, whatever its name: a backup started by
    // hand must not delete itself.
    struct stat self {};
    // stat follows links, so a path such as /proc/self/exe yields the device and inode of the
    // program file itself. The entries are read with lstat, so a link to the program does not
    // count as the program.
    const bool self_known = ::stat(running.c_str(), &self) == 0;
    // An explicit stack replaces recursion; each folder carries the levels still allowed below it.
    // With depth 2 the scan covers the folder, its children and its grandchildren.
    std::vector<std::pair<std::filesystem::path, unsigned>> stack{{folder, depth}};
    std::size_t examined = 0;
    while (!stack.empty()) {
        auto [dir, remaining] = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        std::filesystem::directory_iterator entries(dir, ec);
        if (ec) {
            kInstallModLog.debug("cannot scan for update leftovers", {{"dir", dir.string()}, {"error", os_error_text(ec)}});
            continue;
        }
        for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
            if (ec) break;
            // The count runs across all folders of one call, and the entry after the 4096th ends
            // the whole scan, not just this folder.
            if (++examined > kLeftoverScanLimit) return;
            const auto& entry = *entries;
            const std::string name = entry.path().filename().string();
            if (!text::is_valid_utf8(name)) continue;
            std::error_code status_error;
            // The status of the entry itself is taken, so a link to a folder is not a directory
            // here: it is neither descended into nor emptied through the link.
            const auto status = entry.symlink_status(status_error);
            if (status_error) continue;
            struct stat seen {};
            const bool is_self = self_known && ::lstat(entry.path().c_str(), &seen) == 0 &&
                                 seen.st_dev == self.st_dev && seen.st_ino == self.st_ino;
            if (matches(name) && !is_self) {
                std::error_code removed;
                if (std::filesystem::is_directory(status)) {
                    std::filesystem::remove_all(entry.path(), removed);
                } else {
                    std::filesystem::remove(entry.path(), removed);
                }
                if (removed) {
                    kInstallModLog.debug("could not remove update leftover",
                               {{"path", entry.path().string()}, {"error", os_error_text(removed)}});
                } else {
                    kInstallModLog.debug("removed update leftover", {{"path", entry.path().string()}});
                }
            } else if (std::filesystem::is_directory(status) && remaining != 0 && name != kPortableData) {
                stack.emplace_back(entry.path(), remaining - 1);
            }
        }
    }
}

void cleanup_leftovers_for(const std::filesystem::path& executable, const std::optional<std::string>& appimage,
                           const std::filesystem::path& running) {
    if (const auto bundle = outermost_app_bundle(executable)) {
        // A bare relative name has no parent and a root is its own parent; in both cases there is
        // no folder beside the bundle to scan, and the executable's own folder is used below.
        if (bundle->has_parent_path() && bundle->parent_path() != *bundle) {
            // An unfinished bundle swap is confirmed by the new app or undone; while it cannot be,
            // the previous bundle is what puts it back.
            if (macos::recover_app_swap(bundle->parent_path(), running) == replace::SwapOutcome::failed) return;
            scan_and_remove(bundle->parent_path(), 0, bundle_folder_leftover, running);
            return;
        }
    }
    // An unfinished swap is finished or undone first; while it cannot be, its backups and new files
    // are what the next attempt needs.
    const auto swap = replace::recover_swap(executable.parent_path(), running);
    if (swap == replace::SwapOutcome::failed) return;
    // Replaced executables are sought two levels down, new ones just in the folder itself.
    scan_and_remove(executable.parent_path(), 2, old_executable_leftover, running);
    scan_and_remove(executable.parent_path(), 0, new_executable_leftover, running);
    if (appimage && !appimage->empty()) {
        const std::filesystem::path image(*appimage);
        std::error_code ec;
        // The variable is only a claim about a path, so its folder is scanned only if a regular
        // file is found there.
        if (std::filesystem::is_regular_file(image, ec)) {
            scan_and_remove(image.parent_path(), 0, new_executable_leftover, running);
        }
    }
}

void cleanup_leftovers_task() {
    auto executable = platform::current_executable();
    // Without the executable's path there is no folder to clean, so nothing is removed.
    if (!executable.ok()) return;
    std::optional<std::string> appimage;
    if (const char* value = std::getenv("APPIMAGE")) appimage = value;
    cleanup_leftovers_for(executable.value(), appimage);
}

void sweep_staging(const std::filesystem::path& updates) {
    std::error_code ec;
    std::filesystem::directory_iterator versions(updates, ec);
    // An updates folder that is absent or unreadable sets ec, and the loop body never runs.
    for (; !ec && versions != std::filesystem::directory_iterator(); versions.increment(ec)) {
        std::error_code status_error;
        if (!std::filesystem::is_directory(versions->symlink_status(status_error)) || status_error) continue;
        const auto staging = versions->path() / "staging";
        if (auto removed = remove_tree_if_present(staging); !removed) {
            kInstallModLog.debug("could not remove update staging directory",
                                 {{"path", staging.string()}, {"error", os_error_text(removed.error())}});
        }
    }
}

Result<void, std::error_code> remove_tree_if_present(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    // The link itself is examined, so a dangling link still counts as present and gets removed.
    // Absence may come back with or without an error code, and both forms are success.
    if (ec || !std::filesystem::exists(status)) {
        if (!ec || ec == std::errc::no_such_file_or_directory) return {};
        return Err(ec);
    }
    if (std::filesystem::is_directory(status)) {
        std::filesystem::remove_all(path, ec);
    } else {
        std::filesystem::remove(path, ec);
    }
    // An entry that vanished between the check and the removal has reached the wanted state, so
    // this is not a failure.
    if (ec && ec != std::errc::no_such_file_or_directory) return Err(ec);
    return {};
}

}  // namespace quorvale::agent::update::install
