// api_bodies.hpp: reading the download items that the management API's external-download endpoint receives.
// An item that does not read is passed over without a message; the endpoint decides about an empty batch.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "protocol/download_request.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol::download_request {

namespace json = boost::json;

// The position of a member name in DownloadRequest's table (0 for "url" to 10 for "audioUrl");
// kSkippedMember for any other name, whose member a reader skips.
inline constexpr std::size_t kSkippedMember = 11;
std::size_t headers_and_cookies(std::string_view name);

// The next element from `next` on that reads as a DownloadRequest, `next` left after it; nothing
// when the elements are exhausted.
std::optional<DownloadRequest> deserialize(json::array::const_iterator& next, json::array::const_iterator end);

// Every element of `items` that reads, in order.
std::vector<DownloadRequest> valid_items(const json::array& items);
// The same over items kept as buffered content, where an item that repeats a member is still
// visible as such and is passed over; content that is not an array holds no items.
std::vector<DownloadRequest> valid_items(const Content& items);

}  // namespace quorvale::protocol::download_request
