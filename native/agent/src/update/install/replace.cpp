// replace.cpp: the journalled swap of the executables and its rollback.
#include "update/install/replace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"

namespace quorvale::agent::update::install::replace {

namespace {

namespace fs = std::filesystem;

constexpr log::Logger kReplaceLog("quorvale_agent::update::install::replace");

// Waits before the second to sixth attempts of a step.
constexpr std::chrono::milliseconds kRetryWaits[] = {std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                                                     std::chrono::milliseconds(400), std::chrono::milliseconds(800),
                                                     std::chrono::milliseconds(1000)};

std::error_code last_error() { return {errno, std::generic_category()}; }

bool transient(const std::error_code& error) {
    return error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block ||
           error == std::errc::device_or_resource_busy || error == std::errc::interrupted;
}

// The step, attempted again after a transient failure, at most six times in all.
template <typename F>
std::error_code with_retries(const ReplaceOps& ops, F step) {
    std::error_code error = step();
    for (const auto wait : kRetryWaits) {
        if (!error || !transient(error)) return error;
        ops.sleep(wait);
        error = step();
    }
    return error;
}

// What lies at `path` without following a link: nothing, or whether it is a folder.
Result<std::optional<bool>, std::error_code> examine(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::optional<bool>();
        return Err(last_error());
    }
    return std::optional<bool>(S_ISDIR(info.st_mode));
}

// Removes a folder with everything in it, or anything else as one file; nothing there is fine.
std::error_code remove_any(const fs::path& path) {
    auto found = examine(path);
    if (!found) return found.error();
    if (!found.value()) return {};
    if (*found.value()) {
        std::error_code error;
        fs::remove_all(path, error);
        return error;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    return {};
}

std::error_code rename_path(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

std::string io_text(const std::error_code& error) { return fmt::format("{} (os error {})", error.message(), error.value()); }

struct JournalEntry {
    enum class Kind { created_folder, added_file, replaced_file };
    Kind kind;
    fs::path path;    // the folder or the destination
    fs::path backup;  // replaced files only
};

// Relative paths of the package's regular files; anything else but a folder is refused.
Result<std::vector<fs::path>, InstallError> list_package(const fs::path& root) {
    std::vector<fs::path> files;
    std::vector<fs::path> open{fs::path()};
    while (!open.empty()) {
        const fs::path relative = open.back();
        open.pop_back();
        const fs::path folder = relative.empty() ? root : root / relative;
        std::error_code error;
        fs::directory_iterator entries(folder, error);
        if (error) return Err(InstallError::io(fmt::format("read {}", folder.string()), error));
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            if (error) return Err(InstallError::io(fmt::format("read {}", folder.string()), error));
            const fs::path name = entries->path().filename();
            const fs::path child = relative.empty() ? name : relative / name;
            const auto status = entries->symlink_status(error);
            if (error) return Err(InstallError::io(fmt::format("read {}", folder.string()), error));
            if (fs::is_directory(status)) {
                if (relative.empty() && name == "portable_data") continue;
                open.push_back(child);
            } else if (fs::is_regular_file(status)) {
                files.push_back(child);
            } else {
                return Err(InstallError::invalid_package(fmt::format("package entry {} is not a regular file", child.string())));
            }
        }
        if (error) return Err(InstallError::io(fmt::format("read {}", folder.string()), error));
    }
    return files;
}

}  // namespace

ReplaceOps ReplaceOps::system() {
    return ReplaceOps{
        .copy = [](const fs::path& from, const fs::path& to) {
            std::error_code error;
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
            return error;
        },
        .sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); },
    };
}

Result<void, InstallError> swap_in(const fs::path& package_root, const fs::path& target,
                                   const std::vector<std::string>& names, const ReplaceOps& ops) {
    auto listed = list_package(package_root);
    if (!listed) return Err(std::move(listed).error());
    std::vector<fs::path> files = std::move(listed).value();
    std::sort(files.begin(), files.end());
    for (const auto& name : names) {
        if (std::find(files.begin(), files.end(), fs::path(name)) == files.end()) {
            return Err(InstallError::invalid_package(fmt::format("package does not contain {}", name)));
        }
    }
    std::erase_if(files, [&names](const fs::path& file) {
        return std::find(names.begin(), names.end(), file.string()) == names.end();
    });

    std::vector<JournalEntry> journal;
    std::error_code failed;
    fs::path current;
    for (const auto& file : files) {
        current = file;
        const fs::path source = package_root / file;
        const fs::path destination = target / file;

        // Missing ancestors, outermost first.
        std::vector<fs::path> missing;
        for (fs::path folder = destination.parent_path(); !folder.empty(); folder = folder.parent_path()) {
            std::error_code checked;
            if (fs::is_directory(folder, checked)) break;
            missing.push_back(folder);
            if (folder == folder.parent_path()) break;
        }
        for (auto it = missing.rbegin(); it != missing.rend() && !failed; ++it) {
            if (::mkdir(it->c_str(), 0777) != 0) {
                failed = last_error();
            } else {
                journal.push_back({JournalEntry::Kind::created_folder, *it, {}});
            }
        }
        if (failed) break;

        auto found = examine(destination);
        if (!found) {
            failed = found.error();
            break;
        }
        if (!found.value()) {
            journal.push_back({JournalEntry::Kind::added_file, destination, {}});
        } else {
            const fs::path backup = fs::path(destination.string() + std::string(kBackupSuffix));
            failed = with_retries(ops, [&backup] { return remove_any(backup); });
            if (failed) break;
            failed = with_retries(ops, [&] { return rename_path(destination, backup); });
            if (failed) break;
            journal.push_back({JournalEntry::Kind::replaced_file, destination, backup});
        }
        failed = with_retries(ops, [&] { return ops.copy(source, destination); });
        if (failed) break;
    }
    if (!failed) return {};

    std::vector<std::string> messages;
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
        switch (it->kind) {
            case JournalEntry::Kind::added_file:
                if (const auto error = remove_any(it->path)) {
                    messages.push_back(fmt::format("remove {}: {}", it->path.string(), io_text(error)));
                }
                break;
            case JournalEntry::Kind::replaced_file:
                if (const auto error = remove_any(it->path)) {
                    messages.push_back(fmt::format("remove {}: {}", it->path.string(), io_text(error)));
                    break;
                }
                if (const auto error = with_retries(ops, [&] { return rename_path(it->backup, it->path); })) {
                    messages.push_back(
                        fmt::format("restore {} from {}: {}", it->path.string(), it->backup.string(), io_text(error)));
                }
                break;
            case JournalEntry::Kind::created_folder:
                if (::rmdir(it->path.c_str()) != 0) {
                    kReplaceLog.debug("kept directory during update rollback",
                                      {{"path", it->path.string()}, {"error", io_text(last_error())}});
                }
                break;
        }
    }
    std::string context = fmt::format("replace {}", current.string());
    if (!messages.empty()) {
        context += "; rollback incomplete: ";
        for (std::size_t i = 0; i < messages.size(); ++i) context += (i == 0 ? "" : "; ") + messages[i];
    }
    return Err(InstallError::replace(std::move(context), failed));
}

}  // namespace quorvale::agent::update::install::replace
