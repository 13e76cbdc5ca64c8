// process_harness.hpp: starts a program of this build as a child and watches its standard error.
// Tests wait on what the child prints, with deadlines, instead of sleeping.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/temp_files.hpp"

namespace quorvale::e2e {

using test_files::read_file;
using test_files::TempDir;

class ChildProcess {
public:
    // Starts `program` with `args` and the current environment plus `env`.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signal_number) const;
    // Waits until standard error contains `text`; false at the deadline or when the child closed it.
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the child to exit; its exit status, or nullopt at the deadline (the child is then killed).
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    const std::string& stderr_text() const { return stderr_; }

private:
    void read_available(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    std::string stderr_;
    std::optional<int> exit_status_;
};

// A loopback port that was free a moment ago (another program may take it before the caller does).
std::uint16_t free_loopback_port();

// Waits until the file at `path` exists and contains `text`.
bool wait_for_file_text(const std::string& path, const std::string& text,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quorvale::e2e
