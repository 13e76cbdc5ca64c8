// service_event.cpp: reading the event of a "service.event" frame, dispatched by its source.
// The union itself is the frame's (snapshot.hpp); here are the entry points the daemon client takes.
#include "protocol/service_event.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol::service_event {

Result<ServiceEvent, ReadError> deserialize(const json::value& value) { return ServiceEvent::from_value(value); }

Result<ServiceEvent, ReadError> event_from_content(PeerRole source, const Content& content) {
    switch (source) {
        case PeerRole::daemon: {
            auto event = DaemonEvent::from_content(content);
            if (!event.ok()) return Err(std::move(event).error());
            return ServiceEvent{std::move(*event)};
        }
        case PeerRole::agent: {
            auto event = AgentEvent::from_content(content);
            if (!event.ok()) return Err(std::move(event).error());
            return ServiceEvent{std::move(*event)};
        }
    }
    return ServiceEvent{};
}

}  // namespace quorvale::protocol::service_event
