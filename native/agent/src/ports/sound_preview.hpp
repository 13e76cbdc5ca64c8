// sound_preview.hpp: playing one sound setting value for agent.sound.preview.
// Blocks until the player has played or failed; the handler runs it on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::ports {

enum class SoundErrc {
    file_missing,           // "sound file is missing: {}"
    unsupported_platform,   // "sound playback is unsupported on this platform"
    playback_failed,        // "sound playback failed: {}"
    invalid_value,          // "invalid sound value"
    unsupported_file_type,  // "unsupported sound file type: {}"
};

constexpr std::string_view error_text(SoundErrc kind) {
    switch (kind) {
        case SoundErrc::file_missing: return "sound file is missing: {}";
        case SoundErrc::unsupported_platform: return "sound playback is unsupported on this platform";
        case SoundErrc::playback_failed: return "sound playback failed: {}";
        case SoundErrc::invalid_value: return "invalid sound value";
        case SoundErrc::unsupported_file_type: return "unsupported sound file type: {}";
    }
    return "sound error";
}

using SoundError = CodedError<SoundErrc>;

class SoundPreview {
public:
    virtual ~SoundPreview() = default;
    virtual Result<void, SoundError> preview(std::string value) = 0;
};

}  // namespace quorvale::agent::ports
