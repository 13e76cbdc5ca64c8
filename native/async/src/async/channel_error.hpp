// channel_error.hpp: the errors of the kit's channels, with their fixed texts.
// A failed send hands the value back so the caller can keep or log it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvale::async {

enum class ChannelErrc { closed, full, empty, lagged };

constexpr std::string_view error_text(ChannelErrc kind) {
    switch (kind) {
        case ChannelErrc::closed: return "channel closed";
        case ChannelErrc::full: return "no available capacity";
        case ChannelErrc::empty: return "channel empty";
        case ChannelErrc::lagged: return "channel lagged by {}";
    }
    return "channel error";
}

using ChannelError = CodedError<ChannelErrc>;

// SendError: why a value could not be sent, with the value itself.
template <typename T>
struct SendError {
    ChannelErrc kind;
    T value;

    std::string display() const { return std::string(error_text(kind)); }
};

// RecvError: why a receive produced no value; `missed` counts the values a lagging receiver lost.
struct RecvError {
    ChannelErrc kind;
    std::uint64_t missed = 0;

    std::string display() const {
        return kind == ChannelErrc::lagged ? fill_placeholders(error_text(kind), {std::to_string(missed)})
                                           : std::string(error_text(kind));
    }
};

}  // namespace quorvale::async
