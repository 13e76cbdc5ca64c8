// places.cpp: the XDG data home and the application folders in it.
#include "base/places.hpp"

namespace quorvale::places {

namespace fs = std::filesystem;

fs::path old_application_support(const fs::path& home) { return home / "Library" / "Application Support"; }

fs::path data_home(const fs::path& home, const Environment& env) {
    // A relative value is to be ignored, as the base-directory rules say.
    if (auto value = env.get("XDG_DATA_HOME"); value && fs::path(*value).is_absolute()) return fs::path(*value);
    return home / ".local" / "share";
}

fs::path application_folder(const fs::path& home, const Environment& env, const fs::path& name) {
    const fs::path current = data_home(home, env) / name;
    const fs::path old = old_application_support(home) / name;
    std::error_code error;
    if (!fs::exists(current, error) && fs::is_directory(old, error)) return old;
    return current;
}

}  // namespace quorvale::places
