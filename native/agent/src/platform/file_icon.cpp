// file_icon.cpp: request checks, the icon worker with its queue and per-request replies, and the
// stand-in renderer. The path is used only where the icon of the very file differs from its
// type's icon (programs and icon files), and only after checks, since it comes from a client.
#include "platform/file_icon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/png.hpp"
#include "platform/thread.hpp"

namespace quorvale::agent::platform {

namespace fs = std::filesystem;

namespace {

// Produces icon bytes on one worker thread while callers block for their answers. Client input is
// first reduced by prepare_icon_request to a normalised extension, an optional path and a bounded
// size. The request method starts the worker on first use, queues a Job and waits on the ReplySlot
// tied to it; the worker takes jobs in order and answers through each job's ReplySender. The queue
// and the slots are held by shared pointers and have their own mutexes, so the worker can go on
// using them after the service is gone.
constexpr log::Logger kIconLog("quorvale_agent::platform::file_icon");
constexpr log::Logger kIconWorkerLog("quorvale_agent::platform::file_icon::worker");

constexpr std::string_view kStopped = "file icon worker stopped";
constexpr std::string_view kReserved = "\"*/:<>?\\|";

using IconBytes = Result<std::vector<std::uint8_t>, std::string>;

bool has_forbidden_character(std::string_view text) {
    return text::contains_control(text) || text.find_first_of(kReserved) != std::string_view::npos;
}

// The text after the name's last dot, when that dot is not the name's first character.
std::optional<std::string> name_extension(const std::string& name) {
    // "archive.tar.gz" gives "gz", "tool." gives an empty extension and ".ico" gives none.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Accepts an absolute path to an existing regular file whose own extension matches the requested
// one. The extension passed in must already be lower case, because only the file's side is lowered
// here: "/opt/Tool.EXE" fits "exe" but not "EXE".
bool path_fits(const std::string& path, const std::string& extension) {
    if (path.empty() || path.front() != '/') return false;
    const std::string name = fs::path(path).filename().string();
    if (name.empty() || name == "." || name == "..") return false;
    const auto own = name_extension(name);
    if (!own || text::to_lower(*own) != extension) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// One reply, sent once by the worker and awaited by one requester.
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<IconBytes> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};

class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept = default;
    ~ReplySender() { close(); }

    // False when the requester no longer waits.
    bool send(IconBytes value) {
        // Declared before the lock so that the slot, and the mutex in it, outlives the guard.
        // Moving the pointer out also leaves the destructor nothing to close, and means that a
        // sender can be used for one send only.
        auto slot = std::move(slot_);
        std::lock_guard lock(slot->mutex);
        slot->sender_gone = true;
        // The waiter cannot go on until the mutex is released on return, so it finds the value
        // stored below although the notification comes first.
        slot->changed.notify_all();
        if (slot->receiver_gone) return false;
        slot->value.emplace(std::move(value));
        return true;
    }

private:
    void close() {
        if (!slot_) return;
        std::lock_guard lock(slot_->mutex);
        slot_->sender_gone = true;
        slot_->changed.notify_all();
        slot_.reset();
    }
    std::shared_ptr<ReplySlot> slot_;
};

struct Job {
    IconRequest request;
    ReplySender reply;
};

}  // namespace

struct FileIconService::Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;
    bool closed = false;

    // Nothing once the queue is closed and empty.
    std::optional<Job> take() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return closed || !jobs.empty(); });
        // Empty at this point means closed, so jobs queued before the closing are still handed
        // out.
        if (jobs.empty()) return std::nullopt;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        return job;
    }
};

namespace {

// An exception that leaves a thread's body ends the process, so whatever the renderer throws
// becomes an error reply and the worker goes on to the next job.
IconBytes render_guarded(const IconRenderer& renderer, const IconRequest& request) {
    try {
        return renderer(request);
    } catch (...) {
        return Err(std::string("file icon renderer panicked"));
    }
}

void run_worker(const std::shared_ptr<FileIconService::Queue>& queue, const IconRenderer& renderer) {
    while (auto job = queue->take()) {
        if (!job->reply.send(render_guarded(renderer, job->request))) {
            kIconWorkerLog.trace("file icon caller dropped its response receiver");
        }
    }
}

}  // namespace

std::string normalise_icon_extension(std::string_view extension) {
    std::string_view trimmed = text::trim_white_space(extension);
    while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
    std::string lowered = text::to_lower(trimmed);
    // A forbidden character yields an empty extension instead of an error, so the request still
    // reaches the renderer, but without a path.
    if (has_forbidden_character(lowered)) return {};
    return lowered;
}

IconRequest prepare_icon_request(const std::optional<std::string>& path, std::string_view extension,
                                 std::uint32_t size) {
    IconRequest request;
    request.extension = normalise_icon_extension(extension);
    // The order of the tests keeps the file system untouched for other extensions. A path that
    // does not fit is dropped without an error, and the icon then depends on the extension alone.
    if (path && (request.extension == "exe" || request.extension == "ico") && path_fits(*path, request.extension)) {
        request.path = fs::path(*path);
    }
    request.size = std::clamp(size, kMinIconSize, kMaxIconSize);
    return request;
}

Result<void, std::string> start_detached_thread(std::string_view name, std::function<void()> body) {
    try {
        std::thread([name = std::string(name), body = std::move(body)] {
            set_current_thread_name(name);
            body();
        }).detach();
    } catch (const std::system_error& e) {
        return Err(e.code().message());
    }
    return {};
}

FileIconService::FileIconService(IconRenderer renderer, ThreadStarter start)
    : renderer_(std::move(renderer)), start_(std::move(start)) {}

// Does not wait for the worker, which is detached and holds its own queue reference and renderer
// copy. It works off the jobs still queued and then ends.
FileIconService::~FileIconService() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    queue_->changed.notify_all();
}

void FileIconService::start_worker() {
    auto queue = std::make_shared<Queue>();
    // Shared so the body stays copyable; a body dropped unrun breaks the promise.
    auto setup = std::make_shared<std::promise<void>>();
    auto ready = setup->get_future();
    auto body = [queue, setup, renderer = renderer_]() mutable {
        // Tells start_worker that the body really runs. The promise is let go right after, since
        // run_worker returns only once the queue is closed.
        setup->set_value();
        setup.reset();
        run_worker(queue, renderer);
    };
    auto started = start_(kFileIconThreadName, std::move(body));
    // Drops this function's own reference to the promise. If it were kept, a body dropped unrun
    // would not break the promise and ready.get() would wait forever.
    setup.reset();
    if (!started.ok()) {
        start_error_ = std::move(started).error();
        return;
    }
    try {
        ready.get();
    } catch (const std::future_error&) {
        start_error_ = "file icon worker stopped during setup";
        return;
    }
    queue_ = std::move(queue);
}

IconBytes FileIconService::request(IconRequest request) {
    // Concurrent first callers wait here until start_worker has finished, so start_error_ and
    // queue_ can be read below without a lock. A failed start is not tried again; later requests
    // get the same error.
    std::call_once(started_, [this] { start_worker(); });
    if (start_error_) return Err("file icon worker failed to start: " + *start_error_);
    auto slot = std::make_shared<ReplySlot>();
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->closed) return Err(std::string(kStopped));
        queue_->jobs.push_back(Job{std::move(request), ReplySender(slot)});
        queue_->changed.notify_one();
    }
    std::unique_lock lock(slot->mutex);
    slot->changed.wait(lock, [&] { return slot->value.has_value() || slot->sender_gone; });
    if (!slot->value) return Err(std::string(kStopped));
    return std::move(*slot->value);
}

Result<std::vector<std::uint8_t>, PlatformError> FileIconService::icon(const std::optional<std::string>& path,
                                                                       std::string_view extension, std::uint32_t size) {
    auto rendered = request(prepare_icon_request(path, extension, size));
    if (rendered.ok()) return std::move(rendered).value();
    kIconLog.debug("file icon extraction failed", {{"extension", std::string(extension)},
                                                    {"size", std::to_string(size)},
                                                    {"error", rendered.error()}});
    return Err(PlatformError(PlatformErrc::failed, {rendered.error()}));
}

FileIconService& process_file_icons() {
    static FileIconService service;
    return service;
}

// ---- The stand-in renderer ----

namespace {

std::uint32_t fnv1a(std::string_view bytes, std::uint32_t hash = 2166136261u) {
    for (const char c : bytes) {
        // The cast keeps bytes above 0x7F from being sign-extended, so the hash does not depend on
        // whether char is signed.
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

// A file's colour comes from its name and its first bytes, so different programs look different.
// Opened without blocking and checked again once open: the name may have become a pipe since
// the request was checked, and a read from a pipe would stall the one icon thread.
std::uint32_t file_seed(const fs::path& path) {
    std::uint32_t seed = fnv1a(path.filename().string());
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return seed;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        std::array<char, 4096> head{};
        const ssize_t n = ::read(fd, head.data(), head.size());
        // Continues the hash from the name's seed; an empty file or a failed read leaves the
        // name's seed as it is.
        if (n > 0) seed = fnv1a(std::string_view(head.data(), static_cast<std::size_t>(n)), seed);
    }
    ::close(fd);
    return seed;
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> render_standin_icon(const IconRequest& request) {
    const std::uint32_t seed = request.path ? file_seed(*request.path) : fnv1a(request.extension);
    const std::uint32_t side = request.size;
    RgbaImage image{side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4, 0)};
    // A page with a margin of one eighth on the left and right, the band at its top in a darker shade.
    const std::uint32_t margin = side / 8;
    // The mask clears bit 6 and the OR sets it, so a channel is at least 0x40: a seed byte of 0x05
    // gives 0x45 and 0x81 gives 0xC1.
    const std::uint8_t red = static_cast<std::uint8_t>(0x40 | (seed & 0xBF));
    const std::uint8_t green = static_cast<std::uint8_t>(0x40 | ((seed >> 8) & 0xBF));
    const std::uint8_t blue = static_cast<std::uint8_t>(0x40 | ((seed >> 16) & 0xBF));
    for (std::uint32_t y = 0; y < side; ++y) {
        // With a side of 32 the margin is 4, so columns 4 to 27 are painted and rows 0 to 7 form
        // the band. The margins keep the zero alpha of the initial fill and stay transparent.
        for (std::uint32_t x = margin; x < side - margin; ++x) {
            const bool band = y < side / 4;
            auto* pixel = &image.rgba[(static_cast<std::size_t>(y) * side + x) * 4];
            pixel[0] = band ? red / 2 : red;
            pixel[1] = band ? green / 2 : green;
            pixel[2] = band ? blue / 2 : blue;
            pixel[3] = 0xFF;
        }
    }
    return encode_png_rgba(image);
}

}  // namespace quorvale::agent::platform
