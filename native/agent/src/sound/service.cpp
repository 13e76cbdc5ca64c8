// service.cpp: the sound service task: batches of 300 ms, one sound per batch, each kind at most
// once per 1.5 s, playback started on the blocking pool and never awaited.
// The queue is a deque with a Notify rather than a channel, so waiting with a deadline never
// consumes an event that the wait then throws away.
#include "sound/service.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/blocking.hpp"
#include "async/channel_error.hpp"
#include "async/wait_any.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"

namespace quorvale::agent::sound {

namespace net = boost::asio;

namespace {

// Turns bursts of task and queue events into single sounds. SoundIntake copies push events into a
// mutex-guarded IntakeState that they share with one ServiceTask, and wake it through the Notify.
// The task takes a first event, gathers more until the window ends, reads the preferences, drops
// silent and throttled kinds, and hands the highest priority left to a detached playback. It ends
// when the token is cancelled or the last intake is gone, but only once the queue is empty; then
// it refuses further events and stops the players. The preview functions bypass the queue and call
// the player directly.
constexpr log::Logger kLog("quorvale_agent::sound");

struct EventInfo {
    std::string_view name;
    std::string_view key;
    int priority;
};

// Indexed by the numeric value of SoundEvent, so the rows must stay in the enum's order. The
// priorities are distinct, so two different kinds never tie: a failed task (4) beats a finished
// queue (3), which beats a completed task (2).
constexpr std::array<EventInfo, kSoundEventCount> kEvents = {{
    {"TaskStarted", "desktop.sound.task_started", 0},
    {"TaskCompleted", "desktop.sound.task_completed", 2},
    {"TaskFailed", "desktop.sound.task_failed", 4},
    {"QueueStarted", "desktop.sound.queue_started", 1},
    {"QueueFinished", "desktop.sound.queue_finished", 3},
}};

// No range check: the event must be one of the five enumerators, or the index runs past the table.
const EventInfo& info(SoundEvent event) { return kEvents[static_cast<std::size_t>(event)]; }

constexpr std::array<std::string_view, 9> kPreviewExtensions = {"aiff", "aif", "wav", "mp3", "m4a",
                                                                "aac",  "flac", "ogg", "oga"};

// The extension of the path's last component when that is a normal name with one.
std::optional<std::string_view> extension_of(std::string_view path) {
    if (path.empty() || path.back() == '/') return std::nullopt;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    if (name == "." || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".wav" has none, while "a.b.wav" gives
    // "wav". A trailing dot gives an empty extension, which matches no entry of the preview list.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace

namespace detail {

// The mutex guards the queue, the sender count and receiver_gone. Notify is signalled after the
// lock is released, so the woken task does not run straight into a held mutex.
struct IntakeState {
    std::mutex mutex;
    std::deque<SoundEvent> queue;
    std::size_t senders = 0;
    bool receiver_gone = false;
    async::Notify notify;
};

}  // namespace detail

std::string_view sound_event_name(SoundEvent event) { return info(event).name; }
std::string_view sound_setting_key(SoundEvent event) { return info(event).key; }
int sound_priority(SoundEvent event) { return info(event).priority; }

SoundIntake::SoundIntake(std::shared_ptr<detail::IntakeState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

// Each live copy counts as a sender, because the task takes a count of zero with an empty queue as
// the end of its input.
SoundIntake::SoundIntake(const SoundIntake& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

// The count stays as it is: the sender passes to the new object, and the emptied source skips the
// decrement in its destructor.
SoundIntake::SoundIntake(SoundIntake&& other) noexcept : state_(std::move(other.state_)) {}

// The by-value parameter serves both copy and move assignment. After the swap it holds the old
// state, and its destructor gives up that sender.
SoundIntake& SoundIntake::operator=(SoundIntake other) noexcept {
    std::swap(state_, other.state_);
    return *this;
}

SoundIntake::~SoundIntake() {
    if (!state_) return;
    bool last = false;
    {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
    }
    // The last sender must wake the task, which may be waiting with an empty queue and would
    // otherwise not notice that its input has ended.
    if (last) state_->notify.notify_one();
}

void SoundIntake::send(SoundEvent event) const {
    if (!state_) return;
    // Stays empty when the event was queued, so it doubles as the success flag. It is filled under
    // the lock and logged after it, which keeps logging out of the critical section.
    std::string_view reason;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) {
            reason = async::error_text(async::ChannelErrc::closed);
        } else if (state_->queue.size() >= kSoundQueueCapacity) {
            reason = async::error_text(async::ChannelErrc::full);
        } else {
            state_->queue.push_back(event);
        }
    }
    if (!reason.empty()) {
        kLog.debug("sound intake unavailable; dropped a sound event", {{"error", reason}});
        return;
    }
    state_->notify.notify_one();
}

namespace {

using PreferenceValues = SoundSettingsSource::PreferenceValues;

// Plays one setting on the blocking pool; a failure is logged with the event's kind.
net::awaitable<void> play_detached(backend::SoundPlayer& player, SoundEvent kind, std::shared_ptr<const SoundSetting> setting) {
    // The job captures only references: g++ 12 destroys a closure with non-trivial captures twice
    // when it is created inside a co_await operand. `what` lives in this frame until the job is done.
    const SoundSetting what = *setting;
    auto played = co_await async::run_blocking([&player, &what] { return player.play(what, false); });
    if (!played) kLog.warn("could not play sound", {{"error", played.error()}, {"kind", sound_event_name(kind)}});
}

// Holds references to the settings, clock and player, so these must outlive the task. The methods
// run in sequence within one coroutine; only the intake state is shared with other threads and
// needs the lock.
class ServiceTask {
public:
    ServiceTask(std::shared_ptr<detail::IntakeState> state, SoundSettingsSource& settings, async::ShutdownToken shutdown,
                async::Clock& clock, backend::SoundPlayer& player)
        : state_(std::move(state)), settings_(settings), shutdown_(std::move(shutdown)), clock_(clock), player_(player) {}

    net::awaitable<void> run() {
        executor_ = co_await net::this_coro::executor;
        for (;;) {
            auto first = co_await next_event();
            if (!first) break;
            std::vector<SoundEvent> batch{*first};
            const bool closed = co_await collect(batch);
            play_one(batch);
            // A queue that closed during the window still has its last batch played before the
            // loop ends.
            if (closed) break;
        }
        // Closing comes before stopping the players, so events sent during the stop are dropped at
        // the intake rather than left in a queue nobody reads.
        close();
        try {
            co_await async::run_blocking([&player = player_] { player.stop_all(); });
        } catch (...) {
            kLog.warn("could not stop sound players on shutdown", {{"error", panic_message_of(std::current_exception())}});
        }
    }

private:
    enum class Take { event, empty, closed };

    Take take(SoundEvent& out) {
        std::lock_guard lock(state_->mutex);
        // The queue is checked before the sender count, so events left by a departed last sender
        // are still delivered before closed is reported.
        if (!state_->queue.empty()) {
            out = state_->queue.front();
            state_->queue.pop_front();
            return Take::event;
        }
        return state_->senders == 0 ? Take::closed : Take::empty;
    }

    // The next event, or nothing when the token is cancelled or every intake is gone.
    net::awaitable<std::optional<SoundEvent>> next_event() {
        for (;;) {
            SoundEvent event{};
            const Take taken = take(event);
            if (taken == Take::event) co_return event;
            // Cancellation counts only once the queue is empty. After each wake the loop calls
            // take again, so a wake that brings no event does no harm.
            if (taken == Take::closed || shutdown_.is_cancelled()) co_return std::nullopt;
            (void)co_await async::wait_any(state_->notify.notified_source(), shutdown_.cancelled_source());
        }
    }

    // Appends what arrives within the batch window; true when the queue closed meanwhile.
    net::awaitable<bool> collect(std::vector<SoundEvent>& batch) {
        // The deadline is fixed by the first event and later ones do not extend it. With a first
        // event at 0 ms, one at 250 ms joins the batch, the wait ends at 300 ms, and one at 310 ms
        // opens the next batch.
        const auto deadline = clock_.now() + kSoundBatchWindow;
        for (;;) {
            SoundEvent event{};
            const Take taken = take(event);
            if (taken == Take::event) {
                batch.push_back(event);
                continue;
            }
            // With no sender left nothing more can arrive, so the rest of the window is not waited
            // out.
            if (taken == Take::closed) co_return true;
            if (clock_.now() >= deadline) co_return false;
            (void)co_await async::wait_any_until(clock_, deadline, state_->notify.notified_source());
        }
    }

    void play_one(const std::vector<SoundEvent>& batch) {
        std::vector<std::pair<SoundEvent, SoundSetting>> kept;
        // The callback only parses and copies settings; choosing and playing happen after it
        // returns, which keeps the time under the source's lock short.
        settings_.read_preferences([&](const PreferenceValues& values) {
            for (SoundEvent event : batch) {
                auto it = values.find(std::string(sound_setting_key(event)));
                if (it == values.end() || !it->second.is_string()) continue;
                auto setting = SoundSetting::parse(it->second.get_string());
                // Silent kinds leave before the priority choice, so a failed task set to "off"
                // does not suppress the sound of a completed one in the same batch.
                if (!setting || setting->kind == SoundSetting::Kind::off) continue;
                kept.emplace_back(event, std::move(*setting));
            }
        });
        if (kept.empty()) return;
        const auto now = clock_.now();
        // The throttle is per kind and also comes before the choice. If TaskFailed played at 0 ms,
        // a batch at 1000 ms holding TaskFailed and TaskCompleted plays TaskCompleted; at 1500 ms
        // TaskFailed may play again. A clock reading before the last start counts as throttled.
        std::erase_if(kept, [&](const auto& pair) {
            const auto& started = last_started_[static_cast<std::size_t>(pair.first)];
            return started && (now < *started || now - *started < kSoundThrottle);
        });
        if (kept.empty()) return;
        const auto chosen = std::max_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
            return sound_priority(a.first) < sound_priority(b.first);
        });
        // Only the chosen kind is stamped, and before the playback result is known, so a failed
        // playback still uses up its interval.
        last_started_[static_cast<std::size_t>(chosen->first)] = now;
        start_playback(chosen->first, chosen->second);
    }

    void start_playback(SoundEvent event, SoundSetting setting) {
        // Detached: the service goes on while the player starts.
        auto shared = std::make_shared<const SoundSetting>(std::move(setting));
        // The playback holds the player by reference and does not keep this task alive, so the
        // player must also outlive playbacks that are still running.
        async::spawn_detached(executor_, play_detached(player_, event, std::move(shared)));
    }

    // Sets the flag and clears the queue under the lock that send takes, so no event can slip in
    // between or afterwards.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->queue.clear();
    }

    async::Executor executor_;
    std::shared_ptr<detail::IntakeState> state_;
    SoundSettingsSource& settings_;
    async::ShutdownToken shutdown_;
    async::Clock& clock_;
    backend::SoundPlayer& player_;
    std::array<std::optional<async::Clock::time_point>, kSoundEventCount> last_started_{};
};

// The shared pointer is a by-value parameter, so the coroutine frame owns the task across every
// suspension.
net::awaitable<void> run_service(std::shared_ptr<ServiceTask> task) { co_await task->run(); }

net::awaitable<void> disabled_service() { co_return; }

}  // namespace

SoundService start_service(SoundSettingsSource& settings, async::ShutdownToken shutdown, const async::Executor& executor,
                           bool enabled, SoundServiceOptions options) {
    if (!enabled) return {SoundIntake(), async::spawn(executor, disabled_service())};
    auto state = std::make_shared<detail::IntakeState>();
    // Registers the first sender before the task is spawned; with a count of zero the task would
    // see a closed queue and end at once.
    SoundIntake intake(state);
    async::Clock& clock = options.clock != nullptr ? *options.clock : async::system_clock();
    backend::SoundPlayer& player = options.player != nullptr ? *options.player : backend::default_player();
    auto task = std::make_shared<ServiceTask>(std::move(state), settings, std::move(shutdown), clock, player);
    return {std::move(intake), async::spawn(executor, run_service(std::move(task)))};
}

Result<void, SoundError> preview(std::string_view value, backend::SoundPlayer& player) {
    auto setting = SoundSetting::parse(value);
    // "off" parses but has nothing to play, so a preview rejects it like an invalid value.
    if (!setting || setting->kind == SoundSetting::Kind::off) return Err(SoundError(SoundErrc::invalid_value));
    if (setting->kind == SoundSetting::Kind::file) {
        const auto extension = extension_of(setting->path);
        // Case is ignored here, so "/sounds/DING.WAV" passes. The check looks at the name only;
        // the file is not opened.
        const bool known = extension && std::any_of(kPreviewExtensions.begin(), kPreviewExtensions.end(),
                                                    [&](std::string_view e) { return text::equals_ignoring_ascii_case(e, *extension); });
        if (!known) return Err(SoundError(SoundErrc::unsupported_file_type, {setting->path}));
    }
    return player.play(*setting, true);
}

Result<void, SoundError> preview(std::string_view value) { return preview(value, backend::default_player()); }

}  // namespace quorvale::agent::sound
