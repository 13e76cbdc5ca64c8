// open_association.hpp: the gate of system opens. Files and links that the system hands to the
// agent as their registered handler arrive as capture requests marked with "association"; an
// association the user switched off must not create a download, and the user is told why.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "protocol/rpc_error.hpp"
#include "event_hub/event_hub.hpp"

namespace quorvale::agent::open_association {

enum class OpenAssociation { Torrent, Magnet, Ed2k };

// The request's lower-case name, the log's case name, the preference that switches it off and the
// text key of the notice's title.
std::string_view request_name(OpenAssociation association) noexcept;
std::string_view case_name(OpenAssociation association) noexcept;
std::string_view disabled_preference(OpenAssociation association) noexcept;
std::string_view title_key(OpenAssociation association) noexcept;

inline constexpr std::string_view kIgnoredBodyKey = "associationOffIgnored";

// The association a request names: none when the params are no object or have no member
// "association"; the invalid-argument error (no field) when the member is not one of the names,
// as a string or as an object whose one member is that name with null.
Result<std::optional<OpenAssociation>, protocol::RpcErrorData> read_association(const boost::json::value& params);

enum class SystemOpen { proceed, ignored };

// Shows the notice (title, body); returns at once, the posting happens elsewhere.
using NoticePoster = std::function<void(std::string title, std::string body)>;

// The gate: proceed, or ignored after an INFO line and a notice worded for the locale preference;
// an unreadable association is the invalid-argument error, logged nowhere. The hub is locked only
// to read two preferences.
Result<SystemOpen, protocol::RpcErrorData> handle_system_open(const event_hub::EventHub& hub, const boost::json::value& params,
                                                              const NoticePoster& post_notice);

// Posts the notice natively as a job on the blocking pool of `executor`'s context; a failure is
// logged there as "could not show system notification".
NoticePoster blocking_pool_poster(boost::asio::any_io_executor executor);

}  // namespace quorvale::agent::open_association
