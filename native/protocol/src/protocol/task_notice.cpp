// task_notice.cpp: notices of what happened to tasks and queues, and task activity entries.
// The codecs come from the member tables; the sound table is the only logic here.
#include "protocol/task_notice.hpp"

#include <array>
#include <utility>

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(TaskNoticeTaskDto)
QUORVALE_JSON_CODEC_IMPL(TaskNoticeDto)
QUORVALE_JSON_CODEC_IMPL(TaskActivityDto)

std::optional<NoticeSound> notice_sound(std::string_view event) {
    static constexpr std::array<std::pair<std::string_view, NoticeSound>, 5> kSounds{{
        {"task.started", NoticeSound::task_started},
        {"task.completed", NoticeSound::task_completed},
        {"task.failed", NoticeSound::task_failed},
        {"queue.started", NoticeSound::queue_started},
        {"queue.drained", NoticeSound::queue_finished},
    }};
    for (const auto& [name, sound] : kSounds) {
        if (name == event) return sound;
    }
    return std::nullopt;
}

}  // namespace quorvale::protocol
