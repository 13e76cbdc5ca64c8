// key_failures.hpp: the count of refused keys per client address that every route of a listener
// taking the same key shares, so that guessing on one route is limited as on any other.
#pragma once

#include "http/types.hpp"

namespace quorvale::api::http {

class KeyFailureGate {
public:
    virtual ~KeyFailureGate() = default;
    // Whether the address guessed too often: even the right key is refused for a while.
    virtual bool locked_out(const IpAddress& peer) = 0;
    // A presented key was refused: counted. True when this refusal is answered as throttled.
    virtual bool refused(const IpAddress& peer) = 0;
    // The right key came: the address's count is cleared.
    virtual void accepted(const IpAddress& peer) = 0;
};

}  // namespace quorvale::api::http
