// TEMPORARY (removed by the service's branch): link placeholders while the service is written.
#include "remote/operations.hpp"

namespace quorvale::agent::remote {

net::awaitable<void> run_service(ContextPtr, async::ShutdownToken shutdown) { co_await shutdown.cancelled(); }

void publish_cloud_connection(event_hub::EventHub&, protocol::CloudConnectionState, const RemoteError*) {}

}  // namespace quorvale::agent::remote
