// setting.cpp: parsing of sound setting values.
// "file:" must be followed by an absolute path; a relative one could resolve anywhere.
#include "sound/setting.hpp"

namespace quorvale::agent::sound {

std::optional<SoundSetting> SoundSetting::parse(std::string_view value) {
    if (value == "off") return SoundSetting::off();
    if (value == "system") return SoundSetting::system();
    constexpr std::string_view kFilePrefix = "file:";
    if (value.starts_with(kFilePrefix)) {
        const std::string_view rest = value.substr(kFilePrefix.size());
        if (!rest.empty() && rest.front() == '/') return SoundSetting::file(std::string(rest));
    }
    return std::nullopt;
}

}  // namespace quorvale::agent::sound
