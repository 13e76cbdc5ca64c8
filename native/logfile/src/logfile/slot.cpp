// slot.cpp: the process's one log file, in a slot that is filled once and never emptied.
// The file is deliberately never destroyed: threads and the terminate handler may write to it until exit.
#include "logfile/slot.hpp"

#include <atomic>

namespace quorvale::logfile {

namespace {
std::atomic<LogFile*> g_slot{nullptr};
}  // namespace

LogFile* installed_log_file() noexcept { return g_slot.load(std::memory_order_acquire); }

bool install_log_file(std::unique_ptr<LogFile> file) noexcept {
    LogFile* expected = nullptr;
    if (!file || !g_slot.compare_exchange_strong(expected, file.get(), std::memory_order_acq_rel)) return false;
    file.release();
    return true;
}

}  // namespace quorvale::logfile
