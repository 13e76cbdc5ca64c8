// webhook.hpp: one entry of the daemon's webhook delivery log.
// Carried unchanged from the daemon to the agent's clients; every member is required and always written.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/record.hpp"

namespace quorvale::protocol {

struct WebhookDeliveryDto {
    std::string delivery_id;
    std::int64_t timestamp_ms = 0;
    std::string event;
    std::string endpoint_id;
    std::string endpoint_name;
    std::string url;
    std::string request_headers;  // every header of the request in one text
    std::string request_body;
    std::int32_t status_code = 0;
    std::string response_body;
    std::int64_t latency_ms = 0;
    std::int32_t attempts = 0;
    bool success = false;
    std::string error;

    bool operator==(const WebhookDeliveryDto&) const = default;
    QUORVALE_JSON_CODEC(WebhookDeliveryDto);

    static constexpr auto json_record() {
        using R = WebhookDeliveryDto;
        return record("WebhookDeliveryDto",
                      field("deliveryId", &R::delivery_id),
                      field("timestampMs", &R::timestamp_ms),
                      field("event", &R::event),
                      field("endpointId", &R::endpoint_id),
                      field("endpointName", &R::endpoint_name),
                      field("url", &R::url),
                      field("requestHeaders", &R::request_headers),
                      field("requestBody", &R::request_body),
                      field("statusCode", &R::status_code),
                      field("responseBody", &R::response_body),
                      field("latencyMs", &R::latency_ms),
                      field("attempts", &R::attempts),
                      field("success", &R::success),
                      field("error", &R::error));
    }
};

}  // namespace quorvale::protocol
