// bridge_capture.hpp: the payloads of the browser bridge's capture actions: a batch of downloads
// and a status query by transaction ids.
#pragma once

#include <string>
#include <vector>

#include "protocol/download_request.hpp"
#include "protocol/record.hpp"

namespace quorvale::protocol {

struct BatchDownloadPayload {
    std::vector<DownloadRequest> items;

    bool operator==(const BatchDownloadPayload&) const = default;
    QUORVALE_JSON_CODEC(BatchDownloadPayload);

    static constexpr auto json_record() {
        using R = BatchDownloadPayload;
        return record("BatchDownloadPayload", field("items", &R::items));
    }
};

struct CaptureStatusPayload {
    std::vector<std::string> transaction_ids;

    bool operator==(const CaptureStatusPayload&) const = default;
    QUORVALE_JSON_CODEC(CaptureStatusPayload);

    static constexpr auto json_record() {
        using R = CaptureStatusPayload;
        return record("CaptureStatusPayload", field("transactionIds", &R::transaction_ids));
    }
};

}  // namespace quorvale::protocol
