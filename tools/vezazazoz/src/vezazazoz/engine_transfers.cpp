// engine_transfers.cpp: the simulated transfers that tick() moves on from the clock.
#include "vezazazoz/engine.hpp"

#include <algorithm>

#include "vezazazoz/engine_support.hpp"
#include "vezazazoz/task_files.hpp"

namespace quorvale::vezazazoz {

using protocol::RpcErrorCode;
namespace status = protocol::task_status;

void Engine::progress(const Lock& held, Task& task) {
    const auto transfer_ms = std::max<std::int64_t>(scenario_.transfer_time.count(), 1);
    auto message = engine_message("taskProgress");
    message.emplace("taskId", task.dto.task_id);
    message.emplace("status", task.dto.status);
    message.emplace("downloadedBytes", task.dto.downloaded_bytes);
    message.emplace("totalBytes", task.dto.total_bytes);
    message.emplace("speed", task.dto.status == status::kDownloading ? task.dto.total_bytes * 1000 / transfer_ms : 0);
    message.emplace("uploadSpeed", 0);
    message.emplace("fileName", task.dto.file_name);
    message.emplace("saveDir", task.dto.save_dir);
    message.emplace("url", task.dto.url);
    message.emplace("errorMessage", task.dto.error_message);
    message.emplace("uploadedBytes", 0);
    message.emplace("seedingStatus", 0);
    message.emplace("seedingMessage", "");
    message.emplace("seedingTimeSecs", 0);
    emit(held, daemon_event("engine", std::move(message)));
}

void Engine::fail_transfer(const Lock& held, Task& task, std::string message) {
    set_status(task, status::kError);
    task.dto.error_message = std::move(message);
    dequeue(task);
    task.downloading_since.reset();
    emit_task_changed(held, task);
    emit_queue_change(held, {task.dto.task_id}, {});
    emit_task_notice(held, task, "task.failed");
}

void Engine::advance(const Lock& held, Task& task, async::Clock::time_point now, std::size_t& running) {
    switch (task.dto.status) {
        case status::kPending:
            if (!task.in_queue || running >= static_cast<std::size_t>(max_concurrent())) return;
            ++running;
            set_status(task, status::kPreparing);
            emit_task_changed(held, task);
            return;
        case status::kPreparing: {
            if (auto refusal = fetch_refusal(task.dto.url)) {
                --running;
                fail_transfer(held, task, std::move(*refusal));
                return;
            }
            if (task.dto.total_bytes <= 0) task.dto.total_bytes = options_.default_size;
            auto probed = engine_message("taskMetaProbed");
            probed.emplace("taskId", task.dto.task_id);
            probed.emplace("fileName", task.dto.file_name);
            probed.emplace("totalBytes", task.dto.total_bytes);
            emit(held, daemon_event("engine", std::move(probed)));
            // A resumed transfer goes on from the bytes it already has.
            const double done = static_cast<double>(task.dto.downloaded_bytes) / static_cast<double>(task.dto.total_bytes);
            task.downloading_since =
                now - std::chrono::duration_cast<async::Clock::duration>(scenario_.transfer_time * done);
            set_status(task, status::kDownloading);
            emit_task_changed(held, task);
            return;
        }
        case status::kDownloading: {
            // Reported only: the transfer itself runs on, so the status is set back directly.
            for (std::uint32_t i = 0; i < scenario_.stalls_per_tick; ++i) {
                task.dto.status = status::kPaused;
                emit_task_changed(held, task);
                task.dto.status = status::kDownloading;
                emit_task_changed(held, task);
            }
            const auto elapsed = now - task.downloading_since.value_or(now);
            const auto transfer = std::chrono::duration_cast<async::Clock::duration>(scenario_.transfer_time);
            if (elapsed >= transfer) {
                --running;
                if (auto failure = leave_finished_file(task)) {
                    fail_transfer(held, task, std::move(*failure));
                    return;
                }
                task.dto.downloaded_bytes = task.dto.total_bytes;
                set_status(task, status::kCompleted);
                task.dto.completed_at = timestamp();
                dequeue(task);
                task.downloading_since.reset();
                progress(held, task);
                emit_task_changed(held, task);
                emit_queue_change(held, {task.dto.task_id}, {});
                emit_task_notice(held, task, "task.completed");
                return;
            }
            const double fraction = static_cast<double>(elapsed.count()) / static_cast<double>(transfer.count());
            task.dto.downloaded_bytes = static_cast<std::int64_t>(static_cast<double>(task.dto.total_bytes) * fraction);
            for (std::uint32_t round = 0; round < scenario_.progress_rounds; ++round) progress(held, task);
            return;
        }
        default:
            return;
    }
}

}  // namespace quorvale::vezazazoz
