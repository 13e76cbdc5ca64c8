// confirm_stop_point.cpp: the pairing confirmation's test seam, compiled with the hooks flag of
// the builds that have them.
#include "device_link/service/peer_routes.hpp"

#include <csignal>
#include <cstdlib>

namespace quorvale::agent::device_link::service {

void confirm_stop_point() {
#ifdef QUORVALE_TEST_HOOKS
    if (const char* value = std::getenv("QUORVALE_TEST_PAIR_CONFIRM_KILL"); value != nullptr && *value != '\0') {
        ::raise(SIGKILL);
    }
#endif
}

}  // namespace quorvale::agent::device_link::service
