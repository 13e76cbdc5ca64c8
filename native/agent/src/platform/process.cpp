// process.cpp: the checks every process runner applies before starting anything.
// Checking here rather than in each runner keeps the fake as strict as the real thing.
#include "platform/process.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

namespace quorvale::agent::platform {

namespace {

// Searches the view's whole length, so a NUL in the middle is found: for the three bytes a, NUL, b
// it returns true, where a C string function would stop after the a.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The two arguments fill the placeholders of the invalid_command text in order: the program, then
// the reason.
ProcessError invalid(const ProcessCommand& command, std::string reason) {
    return ProcessError(ProcessErrc::invalid_command, {command.program.string(), std::move(reason)});
}

bool is_file_target(const Stdio& stdio) {
    return stdio.kind == Stdio::Kind::append_file || stdio.kind == Stdio::Kind::truncate_file;
}

}  // namespace

// A dynamic_cast of a null pointer gives null, so an error without a cause and one whose cause is
// not a SystemError both yield nullopt.
std::optional<std::error_code> os_error(const ProcessError& error) {
    if (const auto* system = dynamic_cast<const SystemError*>(error.source())) return system->code();
    return std::nullopt;
}

std::optional<int> ExitStatus::code() const noexcept {
    if (kind == Kind::exited) return value;
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
    if (kind == Kind::signaled) return value;
    return std::nullopt;
}

std::string ExitStatus::describe() const {
    if (kind == Kind::exited) return "exit status " + std::to_string(value);
    std::string text = "signal " + std::to_string(value);
    // sigabbrev_np leaves out the SIG prefix and returns null for a number it does not know; the
    // text then stays at "signal N".
    if (const char* abbrev = ::sigabbrev_np(value)) {
        text += " (SIG";
        text += abbrev;
        text += ")";
    }
    return text;
}

Result<void, ProcessError> check_command(const ProcessCommand& command, bool runs_to_completion) {
    const std::string& program = command.program.native();
    // An absolute path with a NUL inside is reported as relative_program too, so that code covers
    // each way the program path can be refused.
    if (program.empty() || !command.program.is_absolute() || has_nul(program)) {
        return Err(ProcessError(ProcessErrc::relative_program, {program}));
    }
    for (const auto& arg : command.args) {
        // The OS takes C strings: a NUL would silently cut the argument short.
        if (has_nul(arg)) return Err(invalid(command, "an argument contains a NUL byte"));
    }
    for (const auto& [name, value] : command.env) {
        // The OS gets each pair as name=value and readers split it at the first '=': a name "A=B"
        // with value "c" would arrive as A holding "B=c". An '=' in the value does no harm.
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
            return Err(invalid(command, "bad environment variable name \"" + name + "\""));
        }
        if (has_nul(value)) return Err(invalid(command, "environment variable " + name + " contains a NUL byte"));
    }
    if (command.working_dir && (command.working_dir->empty() || has_nul(command.working_dir->native()))) {
        return Err(invalid(command, "bad working directory"));
    }
    if (command.standard_input.kind != Stdio::Kind::inherit && command.standard_input.kind != Stdio::Kind::null) {
        return Err(invalid(command, "standard input can only be inherited or null"));
    }
    for (const Stdio* out : {&command.standard_output, &command.standard_error}) {
        // spawn() passes false because its ChildProcess handle has no place to hand back collected
        // text; run() returns it in ProcessOutput.
        if (out->kind == Stdio::Kind::capture && !runs_to_completion) {
            return Err(invalid(command, "output can only be captured when running to completion"));
        }
        // The path is looked at only for the two file kinds; for the others it is ignored, even
        // when empty.
        if (is_file_target(*out) && (out->file.empty() || has_nul(out->file.native()))) {
            return Err(invalid(command, "bad output file"));
        }
    }
    return {};
}

Result<std::unique_ptr<ChildProcess>, ProcessError> ProcessRunner::spawn(const ProcessCommand& command) {
    if (auto checked = check_command(command, false); !checked) return Err(std::move(checked).error());
    return do_spawn(command);
}

Result<ProcessOutput, ProcessError> ProcessRunner::run(const ProcessCommand& command, const RunLimits& limits) {
    if (auto checked = check_command(command, true); !checked) return Err(std::move(checked).error());
    return do_run(command, limits);
}

// The counter starts at 0, so the descriptor is not readable until set() writes. If eventfd fails,
// fd_ is -1 and the signal works through is_set() alone.
AbandonSignal::AbandonSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

AbandonSignal::~AbandonSignal() {
    if (fd_ >= 0) ::close(fd_);
}

// The constructor is private, which std::make_shared could not reach.
std::shared_ptr<AbandonSignal> AbandonSignal::create() { return std::shared_ptr<AbandonSignal>(new AbandonSignal()); }

void AbandonSignal::set() noexcept {
    // exchange lets only the first caller go on to write. The flag is raised before the write, so
    // a thread woken through the descriptor already finds is_set() true.
    if (set_.exchange(true) || fd_ < 0) return;
    const std::uint64_t one = 1;
    // The counter only grows and never overflows here; a failed write leaves it readable anyway.
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof(one));
}

bool AbandonSignal::is_set() const noexcept { return set_.load(); }

}  // namespace quorvale::agent::platform
