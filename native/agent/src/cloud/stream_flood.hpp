// stream_flood.hpp: what keeps a cloud event stream from flooding the agent: how many lines it may
// bring in one second, and one log line for a run of lines that do not read. The settings-sync
// task and the remote-task service both brake their streams with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>

#include "cloud/event_stream.hpp"

namespace quorvale::agent::cloud {

// More lines than this within one second end the connection as failed, and it reconnects after
// the back-off: a stream that floods cannot keep the agent busy. The cloud sends a few a minute.
inline constexpr std::size_t kStreamFloodLines = 256;

// Lines beyond the flood budget of the current one-second window end the connection.
class StreamFloodBrake {
public:
    explicit StreamFloodBrake(std::chrono::steady_clock::time_point start) : start_(start) {}

    bool admits(std::chrono::steady_clock::time_point now) {
        if (now - start_ >= std::chrono::seconds(1)) {
            start_ = now;
            lines_ = 0;
        }
        return ++lines_ <= kStreamFloodLines;
    }

private:
    std::chrono::steady_clock::time_point start_;
    std::size_t lines_ = 0;
};

// A run of unreadable lines is logged once, at its first line: junk sent line after line would
// otherwise become as many log lines. An event that reads ends the run; lines without data do not.
class UnreadableRun {
public:
    // Whether `line` is unreadable and the first of its run.
    bool first_of_run(const StreamLine& line) {
        switch (line.kind) {
            case StreamLine::Kind::other: return false;
            case StreamLine::Kind::event: in_run_ = false; return false;
            case StreamLine::Kind::not_utf8:
            case StreamLine::Kind::not_json: return !std::exchange(in_run_, true);
        }
        return false;
    }

private:
    bool in_run_ = false;
};

}  // namespace quorvale::agent::cloud
