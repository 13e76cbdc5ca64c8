// log_export.cpp: collecting and reading log files, and the sanitising pass over a whole text.
#include "log_export/log_export.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "base/ascii.hpp"
#include "base/text.hpp"
#include "log_export/sanitize.hpp"
#include "platform/unique_fd.hpp"

namespace quorvale::agent::log_export {

namespace fs = std::filesystem;

bool is_log_file_name(std::string_view name) noexcept {
    if (name.ends_with(".log")) return true;
    const std::size_t at = name.rfind(".log.");
    if (at == std::string_view::npos) return false;
    const std::string_view number = name.substr(at + 5);
    return !number.empty() && std::all_of(number.begin(), number.end(), text::is_ascii_digit);
}

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

struct Candidate {
    std::string name;
    fs::path path;
    struct timespec modified {};
};

}  // namespace

Result<std::string, std::error_code> read_log_file_blocking(const fs::path& file, std::uint64_t limit) {
    // A log path is only a name someone may have replaced: a link is not followed, and a FIFO or a
    // device is neither waited on nor read without end.
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return Err(last_error());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Err(last_error());
    if (!S_ISREG(info.st_mode)) return Err(std::make_error_code(std::errc::invalid_argument));
    const auto length = static_cast<std::uint64_t>(info.st_size);
    std::string out;
    if (length > limit) {
        const std::uint64_t skip = length - limit;
        if (::lseek(fd.get(), static_cast<off_t>(skip), SEEK_SET) < 0) return Err(last_error());
        out = fmt::format("[truncated: first {} bytes omitted]\n", skip);
        out.reserve(out.size() + limit);
    } else {
        out.reserve(length);
    }
    // To the end as it is now, a log that grows meanwhile to its new end, but never more than
    // `limit` bytes in all.
    char buffer[1 << 16];
    std::uint64_t left = limit;
    while (left > 0) {
        const ssize_t got = ::read(fd.get(), buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, left)));
        if (got < 0) {
            if (errno == EINTR) continue;
            return Err(last_error());
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
        left -= static_cast<std::uint64_t>(got);
    }
    return out;
}

namespace {

// Where the cleaned part of `pending` may end so that cleaning the parts one by one gives what
// cleaning the whole gives: after a line feed that no match may hold. Failing that, when `force`,
// after the last line feed, else at the last character boundary. 0: keep reading.
std::size_t clean_split(std::string_view pending, bool force) {
    if (const std::size_t cut = last_cut(pending, pending.size(), 0); cut != 0 || !force) return cut;
    if (const std::size_t last = pending.rfind('\n'); last != std::string_view::npos) return last + 1;
    std::size_t cut = pending.size();
    while (cut > 0 && (static_cast<unsigned char>(pending[cut - 1]) & 0xC0) == 0x80) --cut;
    if (cut > 0 && static_cast<unsigned char>(pending[cut - 1]) >= 0xC0) --cut;
    return cut == 0 ? pending.size() : cut;
}

}  // namespace

namespace {

// Helper threads beyond this many would only hold more pieces in memory: the caller's reading,
// checksumming and writing keeps pace with about this many cleaning.
constexpr std::size_t kMostPieceCleaners = 8;

// The processors this thread may run on.
std::size_t usable_processors() {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Pieces of one log cleaned on helper threads while the caller reads the next ones and hands the
// cleaned ones on in order: the rules cost several times what reading, checksumming and writing
// a piece do. A piece no helper has started yet when its turn comes is cleaned by the caller.
class PieceCleaners {
public:
    explicit PieceCleaners(std::size_t helpers) {
        for (std::size_t i = 0; i < helpers; ++i) {
            try {
                helpers_.emplace_back([this] { help(); });
            } catch (const std::system_error&) {
                break;  // fewer helpers, or none: the caller cleans what they would have
            }
        }
    }

    ~PieceCleaners() {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        for (auto& helper : helpers_) helper.join();
    }

    PieceCleaners(const PieceCleaners&) = delete;
    PieceCleaners& operator=(const PieceCleaners&) = delete;

    // How many pieces may be under way at once: each helper's, the caller's and one queued.
    std::size_t window() const { return helpers_.size() + 2; }
    std::size_t under_way() const { return pieces_.size(); }

    void add(std::string raw) {
        {
            std::lock_guard guard(mutex_);
            pieces_.push_back(std::make_unique<Piece>(Piece{.text = std::move(raw)}));
        }
        queued_.notify_one();
    }

    // The oldest piece, cleaned. While a helper still cleans it, the caller cleans later pieces
    // that no helper has started.
    std::string take_first() {
        std::unique_lock lock(mutex_);
        Piece& first = *pieces_.front();
        while (first.state != Piece::State::cleaned) {
            Piece* queued = first_queued();
            if (queued == nullptr) {
                cleaned_.wait(lock);
                continue;
            }
            queued->state = Piece::State::cleaning;
            lock.unlock();
            clean(*queued);
            lock.lock();
        }
        auto taken = std::move(pieces_.front());
        pieces_.pop_front();
        lock.unlock();
        if (taken->error) std::rethrow_exception(taken->error);
        return std::move(taken->text);
    }

private:
    struct Piece {
        enum class State { queued, cleaning, cleaned };
        std::string text;
        State state = State::queued;
        std::exception_ptr error;
    };

    void clean(Piece& piece) {
        std::string text;
        std::exception_ptr error;
        try {
            text = apply_sanitize_rules(piece.text);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard guard(mutex_);
            piece.text = std::move(text);
            piece.error = error;
            piece.state = Piece::State::cleaned;
        }
        cleaned_.notify_all();
    }

    // The oldest piece no one has started; called under the lock.
    Piece* first_queued() const {
        for (const auto& piece : pieces_) {
            if (piece->state == Piece::State::queued) return piece.get();
        }
        return nullptr;
    }

    void help() {
        std::unique_lock lock(mutex_);
        for (;;) {
            Piece* next = nullptr;
            queued_.wait(lock, [&] {
                if (stopping_) return true;
                next = first_queued();
                return next != nullptr;
            });
            if (next == nullptr) return;
            next->state = Piece::State::cleaning;
            lock.unlock();
            clean(*next);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable cleaned_;
    std::deque<std::unique_ptr<Piece>> pieces_;  // in file order; a piece's place never moves
    bool stopping_ = false;
    std::vector<std::thread> helpers_;
};

}  // namespace

Result<void, std::error_code> stream_clean_log_blocking(const fs::path& file, std::uint64_t limit,
                                                        const std::function<std::error_code()>& opened,
                                                        const std::function<std::error_code(std::string_view)>& clean,
                                                        std::size_t piece) {
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return Err(last_error());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Err(last_error());
    if (!S_ISREG(info.st_mode)) return Err(std::make_error_code(std::errc::invalid_argument));
    if (auto error = opened()) return Err(error);
    const auto length = static_cast<std::uint64_t>(info.st_size);
    if (length > limit) {
        const std::uint64_t skip = length - limit;
        if (::lseek(fd.get(), static_cast<off_t>(skip), SEEK_SET) < 0) return Err(last_error());
        if (auto error = clean(fmt::format("[truncated: first {} bytes omitted]\n", skip))) return Err(error);
    }
    piece = std::max<std::size_t>(piece, 4096);
    PieceCleaners cleaners(std::min(usable_processors(), kMostPieceCleaners) - 1);
    const auto hand_on_first = [&] { return clean(cleaners.take_first()); };
    std::string pending;
    std::uint64_t left = limit;
    bool ended = false;
    while (!ended || !pending.empty()) {
        if (!ended) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, left));
            const std::size_t had = pending.size();
            pending.resize(had + want);
            ssize_t got = 0;
            do {
                got = want == 0 ? 0 : ::read(fd.get(), pending.data() + had, want);
            } while (got < 0 && errno == EINTR);
            if (got < 0) {
                const std::error_code failed = last_error();
                // What was read before the failure is handed on all the same.
                while (cleaners.under_way() > 0) {
                    if (auto error = hand_on_first()) return Err(error);
                }
                return Err(failed);
            }
            pending.resize(had + static_cast<std::size_t>(got));
            left -= static_cast<std::uint64_t>(got);
            if (got == 0 || left == 0) ended = true;
        }
        const std::size_t split = ended ? pending.size() : clean_split(pending, pending.size() >= 4 * piece);
        if (split == 0) continue;
        if (cleaners.under_way() >= cleaners.window()) {
            if (auto error = hand_on_first()) return Err(error);
        }
        std::string cut = std::move(pending);
        pending.assign(cut, split);
        cut.resize(split);
        cleaners.add(std::move(cut));
    }
    while (cleaners.under_way() > 0) {
        if (auto error = hand_on_first()) return Err(error);
    }
    return {};
}

std::vector<ChosenLog> choose_log_files_blocking(const fs::path& folder) {
    std::vector<Candidate> candidates;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        std::string name = text::to_valid_utf8(it->path().filename().native());
        if (!is_log_file_name(name)) continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        candidates.push_back(Candidate{std::move(name), it->path(), info.st_mtim});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
        return a.modified.tv_nsec > b.modified.tv_nsec;
    });
    if (candidates.size() > kCollectedLogCount) candidates.resize(kCollectedLogCount);
    std::vector<ChosenLog> chosen;
    for (auto& candidate : candidates) chosen.push_back(ChosenLog{std::move(candidate.name), std::move(candidate.path)});
    return chosen;
}

std::vector<CollectedLog> collect_log_files_blocking(const fs::path& folder) {
    std::vector<CollectedLog> logs;
    for (auto& chosen : choose_log_files_blocking(folder)) {
        auto content = read_log_file_blocking(chosen.path, kCollectedLogLimit);
        if (!content.ok()) continue;
        logs.push_back(CollectedLog{std::move(chosen.name), std::move(content).value()});
    }
    return logs;
}

net::awaitable<Result<std::string, std::error_code>> read_log_file(fs::path file, std::uint64_t limit) {
    auto job = [file = std::move(file), limit] { return read_log_file_blocking(file, limit); };
    co_return co_await async::run_blocking(std::move(job));
}

net::awaitable<std::vector<CollectedLog>> collect_log_files(fs::path folder) {
    auto job = [folder = std::move(folder)] { return collect_log_files_blocking(folder); };
    co_return co_await async::run_blocking(std::move(job));
}

std::string apply_sanitize_rules(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    if (text::is_valid_utf8(bytes)) {
        clean_valid_text(bytes, out);
    } else {
        clean_valid_text(text::to_valid_utf8(bytes), out);
    }
    return out;
}

std::string redact_known_values(std::string_view text, std::span<const std::string> values) {
    std::string out(text);
    for (const std::string& value : values) {
        if (value.empty()) continue;
        for (std::size_t at = out.find(value); at != std::string::npos; at = out.find(value, at + kRedacted.size())) {
            out.replace(at, value.size(), kRedacted);
        }
    }
    return out;
}

void run_concurrently(std::size_t count, const std::function<std::uint64_t(std::size_t)>& weight,
                      const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    // The rules are built before the threads start, so none of them waits on the first build.
    (void)sanitize_rules();
    const std::size_t threads = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
    // Largest first, so one big job does not start last and finish alone.
    std::vector<std::size_t> order(count);
    std::vector<std::uint64_t> weights(count);
    for (std::size_t i = 0; i < count; ++i) {
        order[i] = i;
        weights[i] = weight(i);
    }
    std::stable_sort(order.begin(), order.end(), [&weights](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < order.size(); i = next++) job(order[i]);
    };
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
}

void sanitize_logs_blocking(std::vector<CollectedLog>& logs) {
    run_concurrently(
        logs.size(), [&logs](std::size_t i) { return logs[i].content.size(); },
        [&logs](std::size_t i) { logs[i].content = apply_sanitize_rules(logs[i].content); });
}

}  // namespace quorvale::agent::log_export
