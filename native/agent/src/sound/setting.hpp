// setting.hpp: what a sound setting says ("off", "system", "file:/absolute/path") and the errors of
// playing and previewing sounds.
// Parsing is exact: no trimming, no case folding; anything else is invalid and plays nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvale::agent::sound {

struct SoundSetting {
    enum class Kind { off, system, file };
    Kind kind = Kind::off;
    std::string path;  // file only: absolute

    static SoundSetting off() { return {}; }
    static SoundSetting system() { return {Kind::system, {}}; }
    static SoundSetting file(std::string path) { return {Kind::file, std::move(path)}; }

    // The setting a value names; nothing for an invalid value.
    static std::optional<SoundSetting> parse(std::string_view value);

    bool operator==(const SoundSetting&) const = default;
};

// The first three kinds are the player's; the last two only the preview's.
enum class SoundErrc { missing_file, unsupported, failed, invalid_value, unsupported_file_type };

constexpr std::string_view error_text(SoundErrc kind) {
    switch (kind) {
        case SoundErrc::missing_file: return "sound file is missing: {}";
        case SoundErrc::unsupported: return "sound playback is unsupported on this platform";
        case SoundErrc::failed: return "sound playback failed: {}";
        case SoundErrc::invalid_value: return "invalid sound value";
        case SoundErrc::unsupported_file_type: return "unsupported sound file type: {}";
    }
    return "sound error";
}

using SoundError = CodedError<SoundErrc>;
// The player's error: a SoundError of one of the first three kinds, carried over unchanged.
using PlaybackError = SoundError;

}  // namespace quorvale::agent::sound
