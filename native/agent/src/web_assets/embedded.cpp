// embedded.cpp: the (empty) set of compiled-in web UI files.
#include "web_assets/embedded.hpp"

namespace quorvale::agent::web_assets {

std::optional<std::string_view> find(std::string_view) { return std::nullopt; }

bool embedded() { return false; }

}  // namespace quorvale::agent::web_assets
