// tray_icon.hpp: the tray icon as stored in the program, a PNG file of 400 bytes.
// Shown as a template image, so the system tints it for light and dark menu bars.
#pragma once

#include <cstdint>
#include <span>

namespace quorvale::agent::shell::host {

std::span<const std::uint8_t> tray_icon_png();

}  // namespace quorvale::agent::shell::host
