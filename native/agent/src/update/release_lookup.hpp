// release_lookup.hpp: one update check against the update site: which release of this
// installation's component is current on the channel, which package fits, whether it is newer,
// its notes, its published digest and whether it can be installed in-app. Changes no state but
// the preferred site.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "update/service.hpp"

namespace quorvale::agent::update {

boost::asio::awaitable<Result<CheckOutcome, UpdateError>> check_release(std::shared_ptr<UpdateService> service,
                                                                        std::string channel);

// "<base>/api/download/<segment>?tag=<tag>" from the preferred base, each part encoded.
[[nodiscard]] Result<std::string, UpdateError> download_endpoint_url(std::string_view base, std::string_view segment,
                                                                     std::string_view tag);

// The host equals the domain or ends with "." and the domain.
bool host_allowed(std::string_view host, std::string_view domain);

// The address a package may be fetched from: "/path" joined to `base`, https (or plain http on a
// loopback host when `loopback_http`), no user information, a host on one of `domains`; else empty.
std::string checked_download_url(std::string_view url, std::string_view base, const std::vector<std::string>& domains,
                                 bool loopback_http);

// Whether a text the site sent may name a file under the updates folder: not empty, at most 255
// bytes, no "/", "\", NUL or ":", and not "." or "..".
bool plain_file_name(std::string_view name);

// The order in which the bases are asked: the preferred one, then the others in order.
std::vector<std::size_t> site_order(std::size_t preferred, std::size_t count);

// The text of a checksum list: decoded by the charset of `content_type` (a byte-order mark
// decides instead), undecodable bytes replaced.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// The component's asset: the first key whose entry is an object with a non-empty "name".
std::optional<ReleaseAsset> choose_asset(const protocol::RawComponent& component, const std::vector<std::string>& keys);

}  // namespace quorvale::agent::update
