// options.hpp: the options of a headless (--server) start.
// Server mode fills these in from its own settings; the tray start passes none.
#pragma once

namespace quorvale::agent::server_mode {

struct ServerModeOptions {};

}  // namespace quorvale::agent::server_mode
