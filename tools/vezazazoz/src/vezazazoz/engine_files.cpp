// engine_files.cpp: the files of finished tasks, the task edits that touch them, and the HTTP side.
#include "vezazazoz/engine.hpp"

#include "base/ascii.hpp"
#include "base/random.hpp"
#include "vezazazoz/engine_support.hpp"
#include "vezazazoz/task_files.hpp"

namespace quorvale::vezazazoz {

using protocol::RpcErrorCode;
namespace status = protocol::task_status;

// Holds HTTP credentials and blobs in memory and manages the files that finished tasks leave on
// disk. leave_finished_file writes a file at the task's save_dir and file_name; finished_file,
// rename_task and verify_task later rebuild the path from those same two fields, so the fields
// must stay in step with the disk. The edits, rename_task and change_task_url, check everything
// first, then change the task and emit it. leave_finished_file takes no lock itself, unlike the
// other Engine methods here.
void Engine::accept_http_credential(std::string credential) {
    Lock lock(mutex_);
    http_credentials_.push_back(std::move(credential));
}

bool Engine::http_credential_known(std::string_view credential) const {
    Lock lock(mutex_);
    // An empty credential is refused before the search, so it would not match even if an empty one
    // had been stored.
    return !credential.empty() &&
           std::find(http_credentials_.begin(), http_credentials_.end(), credential) != http_credentials_.end();
}

std::string Engine::store_blob(std::string bytes) {
    Lock lock(mutex_);
    std::string id = Uuid::new_v4().simple();
    // The id is copied into the map because it is also the return value.
    blobs_.emplace(id, std::move(bytes));
    return id;
}

bool Engine::has_blob(std::string_view blob_id) const {
    Lock lock(mutex_);
    // The search uses the string_view directly, which needs a map with heterogeneous lookup; with
    // a plain std::string comparator this would not compile.
    return blobs_.find(blob_id) != blobs_.end();
}

// Returns a copy, so the caller can use the bytes after the lock is released.
std::optional<std::string> Engine::blob(std::string_view blob_id) const {
    Lock lock(mutex_);
    auto found = blobs_.find(blob_id);
    if (found == blobs_.end()) return std::nullopt;
    return found->second;
}

std::size_t Engine::blob_count() const {
    std::lock_guard lock(mutex_);
    return blobs_.size();
}

// Builds the path from the task's fields without looking at the disk, so success does not mean
// that the file still exists. An unknown task is not_found, an unfinished one a conflict.
Result<std::filesystem::path, RpcErrorCode> Engine::finished_file(std::string_view task_id) {
    std::lock_guard lock(mutex_);
    const Task* task = find_task(task_id);
    if (!task) return Err(RpcErrorCode::not_found);
    if (task->dto.status != status::kCompleted) return Err(RpcErrorCode::conflict);
    return std::filesystem::path(task->dto.save_dir) / task->dto.file_name;
}

// A returned text is the reason for failure; an empty result means either that the file was
// written or that the name was not plain and the file was skipped.
std::optional<std::string> Engine::leave_finished_file(Task& task) {
    // A name that is not one plain component would land outside the save directory: no file. A
    // relative folder would depend on where this process happens to run, so the task fails.
    const std::filesystem::path dir(task.dto.save_dir);
    if (!dir.is_absolute()) return "the save folder is not an absolute path: " + task.dto.save_dir;
    if (!task_files::plain_file_name(task.dto.file_name)) return std::nullopt;
    // The chosen name goes into the task before the write, so the methods that rebuild the path
    // later look for the name really used.
    task.dto.file_name = task_files::free_file_name(dir, task.dto.file_name);
    // A negative total is written as a file of 0 bytes.
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(task.dto.total_bytes, 0));
    if (auto error = task_files::write_finished_file(dir, task.dto.file_name, size)) {
        return "could not write " + (dir / task.dto.file_name).string() + ": " + error.message();
    }
    return std::nullopt;
}

namespace {

// The edit errors carry the short message the agent maps to its own status.
protocol::RpcErrorObject edit_error(RpcErrorCode code, std::string_view message, std::string_view field) {
    return domain_error(code, std::string(message), std::string(field));
}

// Gives the text before "://" with its case kept, so callers lower it before comparing. A URL
// without "://" gives an empty scheme.
std::string_view scheme_of(std::string_view url) {
    const auto end = url.find("://");
    return end == std::string_view::npos ? std::string_view() : url.substr(0, end);
}

}  // namespace

CallResult Engine::rename_task(std::string_view task_id, const std::string& file_name) {
    Lock lock(mutex_);
    Task* task = find_task(task_id);
    if (!task) return Err(edit_error(RpcErrorCode::not_found, "not-found", "taskId"));
    // The limit of 255 counts bytes, not characters, so a name in a multibyte encoding reaches it
    // sooner.
    if (!task_files::plain_file_name(file_name) || file_name.size() > 255) {
        return Err(edit_error(RpcErrorCode::invalid_argument, "invalid-name", "fileName"));
    }
    if (is_active(task->dto.status)) return Err(edit_error(RpcErrorCode::conflict, "task-active", "taskId"));
    // Must come before the existence check: a completed task's own file would otherwise be
    // reported as target-exists. No event is emitted, as nothing changed.
    if (file_name == task->dto.file_name) return empty_object();
    const std::filesystem::path dir(task->dto.save_dir);
    std::error_code error;
    if (std::filesystem::exists(dir / file_name, error)) {
        return Err(edit_error(RpcErrorCode::conflict, "target-exists", "fileName"));
    }
    // The disk check misses names that other tasks hold but have not written yet. Folders are
    // compared as text, so two spellings of one folder count as different.
    for (const auto& [number, other] : tasks_) {
        if (&other != task && other.dto.save_dir == task->dto.save_dir && other.dto.file_name == file_name) {
            return Err(edit_error(RpcErrorCode::conflict, "target-exists", "fileName"));
        }
    }
    // Only a completed task has its file moved; for the others the new name is just recorded.
    if (task->dto.status == status::kCompleted && task_files::plain_file_name(task->dto.file_name)) {
        std::filesystem::rename(dir / task->dto.file_name, dir / file_name, error);
        // A file that is already gone does not block the rename. Any other error returns before
        // the task changes, so it keeps naming the old file.
        if (error && error != std::errc::no_such_file_or_directory) {
            return Err(domain_error(RpcErrorCode::internal, "could not rename the file: " + error.message()));
        }
    }
    task->dto.file_name = file_name;
    emit_task_changed(lock, *task);
    return empty_object();
}

CallResult Engine::change_task_url(std::string_view task_id, const std::string& url) {
    Lock lock(mutex_);
    Task* task = find_task(task_id);
    if (!task) return Err(edit_error(RpcErrorCode::not_found, "not-found", "taskId"));
    const std::string scheme = text::to_ascii_lower(scheme_of(url));
    if (scheme.empty() || host_of(url).empty()) return Err(edit_error(RpcErrorCode::invalid_argument, "invalid-url", "url"));
    if (scheme != "http" && scheme != "https" && scheme != "ftp") {
        return Err(edit_error(RpcErrorCode::conflict, "protocol-unsupported", "url"));
    }
    // A transfer goes on over the same protocol family: web to web, FTP to FTP.
    const std::string old_scheme = text::to_ascii_lower(scheme_of(task->dto.url));
    // Moving from http to https passes, since neither is ftp; moving from ftp to https is a
    // mismatch.
    if ((old_scheme == "ftp") != (scheme == "ftp")) return Err(edit_error(RpcErrorCode::conflict, "protocol-mismatch", "url"));
    if (task->dto.status == status::kCompleted) return Err(edit_error(RpcErrorCode::conflict, "task-completed", "taskId"));
    if (is_active(task->dto.status)) return Err(edit_error(RpcErrorCode::conflict, "task-active", "taskId"));
    task->dto.url = url;
    // The host is stored apart from the URL, so both must change together.
    task->host = host_of(url);
    emit_task_changed(lock, *task);
    return empty_object();
}

CallResult Engine::verify_task(std::string_view task_id) {
    std::filesystem::path path;
    std::int64_t expected = 0;
    std::string id;
    {
        std::lock_guard lock(mutex_);
        const Task* task = find_task(task_id);
        if (!task) return Err(task_not_found(task_id));
        if (task->dto.status != status::kCompleted) {
            return Err(domain_error(RpcErrorCode::conflict, "only a completed task can be verified", "taskId"));
        }
        path = std::filesystem::path(task->dto.save_dir) / task->dto.file_name;
        expected = task->dto.total_bytes;
        id = task->dto.task_id;
    }
    std::error_code error;
    const bool present = std::filesystem::is_regular_file(path, error);
    const auto size = present ? std::filesystem::file_size(path, error) : 0;
    json::object result;
    result.emplace("taskId", id);
    // Only the size is compared, not the content. A negative expected size is compared as 0,
    // though expectedBytes reports it unchanged.
    result.emplace("ok", present && !error && size == static_cast<std::uint64_t>(std::max<std::int64_t>(expected, 0)));
    result.emplace("fileMissing", !present);
    result.emplace("expectedBytes", expected);
    // On failure file_size returns the largest possible value, so 0 is reported instead.
    result.emplace("actualBytes", present && !error ? size : 0);
    return json::value(std::move(result));
}

}  // namespace quorvale::vezazazoz
