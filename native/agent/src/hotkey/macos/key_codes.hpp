// key_codes.hpp: the macOS virtual key code of each key name a global chord can use.
// Codes are the Carbon kVK_* constants of the US (ANSI) layout; the names are the shortcut vocabulary's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/shortcuts.hpp"

namespace quorvale::agent::hotkey::macos {

// The key code of a lower-case key name; nothing for any other text (upper case included).
std::optional<std::uint32_t> key_code(std::string_view name);

// The RegisterEventHotKey modifier mask of a chord: control, option, shift, command.
std::uint32_t modifier_mask(const protocol::ShortcutTrigger& chord);

}  // namespace quorvale::agent::hotkey::macos
