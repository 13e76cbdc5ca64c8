// machine.hpp: what the self-update asks of the machine: its processor family and whether the
// agent runs in a container.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace quorvale::agent::platform {

enum class Processor { intel, apple };

// The machine's processor family, or why it cannot be asked. On Linux it is the machine's
// architecture: an ARM machine counts as the Apple family's packages (arm64), every other as x64.
[[nodiscard]] Result<Processor, std::string> query_processor();

// The processor this program was built for.
Processor build_processor();

// The file whose presence marks a container.
inline constexpr std::string_view kContainerMarker = "/.dockerenv";

// Whether `marker` exists (any kind of file).
bool container_marker_present(const std::filesystem::path& marker);

}  // namespace quorvale::agent::platform
