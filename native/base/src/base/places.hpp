// places.hpp: where this platform keeps a user's application folders. The product names macOS's
// "Library/Application Support" for them; on Linux they live in the XDG data home instead, and a
// folder that an earlier build made at the old place is used for as long as the new one is not
// there, so nothing it holds is left behind.
#pragma once

#include <filesystem>

#include "base/environment.hpp"

namespace quorvale::places {

// The folder under the home that the product's own texts name: "Library/Application Support".
std::filesystem::path old_application_support(const std::filesystem::path& home);

// XDG_DATA_HOME when it is an absolute path, else <home>/.local/share.
std::filesystem::path data_home(const std::filesystem::path& home, const Environment& env);

// The application folder `name` (a relative path) in the data home; the same folder under
// old_application_support(home) when that one exists and the data home's does not.
std::filesystem::path application_folder(const std::filesystem::path& home, const Environment& env,
                                         const std::filesystem::path& name);

}  // namespace quorvale::places
