// notification_text.hpp: fixed English notification texts for when the locale tables could not be loaded.
// Same keys as the tables; the RSS text names its number "{count}" here, where the tables say "{n}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvale::agent::logging::notification_text {

// The built-in English text of a notification key (the key itself when unknown), with every "{count}"
// replaced by the count in plain digits when one is given.
std::string english_fallback(std::string_view key, std::optional<std::uint64_t> count = std::nullopt);

}  // namespace quorvale::agent::logging::notification_text
