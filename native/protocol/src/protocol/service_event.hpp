// service_event.hpp: reading the event of a "service.event" frame, dispatched by its source.
// A daemon source reads a DaemonEvent, an agent source an AgentEvent; the first error ends the read.
#pragma once

#include <boost/json/fwd.hpp>

#include "base/result.hpp"
#include "protocol/hello.hpp"
#include "protocol/read_error.hpp"
#include "protocol/snapshot.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol::service_event {

// The frame's "event" member, as the daemon client reads it from the notification's parsed params:
// "service" and "event" in either order (an "event" before its "service" is read as buffered content).
[[nodiscard]] Result<ServiceEvent, ReadError> deserialize(const json::value& value);

// The content of a service event whose source is already known, read from buffered content.
[[nodiscard]] Result<ServiceEvent, ReadError> event_from_content(PeerRole source, const Content& content);

}  // namespace quorvale::protocol::service_event
