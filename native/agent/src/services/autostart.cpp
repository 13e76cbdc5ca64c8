// autostart.cpp: the legacy login-start migration.
// This platform keeps no legacy login entry, so there is never anything to move.
#include "services/autostart.hpp"

namespace quorvale::agent::services::autostart {

Result<void, Error> migrate_legacy_entry() { return {}; }

}  // namespace quorvale::agent::services::autostart
