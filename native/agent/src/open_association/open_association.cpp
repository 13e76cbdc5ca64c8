// open_association.cpp: reading the association and the gate itself.
#include "open_association/open_association.hpp"

#include "async/blocking.hpp"
#include "async/task.hpp"
#include "base/log.hpp"
#include "notification/notification.hpp"
#include "notification/notification_text.hpp"
#include "event_hub/preferences.hpp"

namespace quorvale::agent::open_association {

namespace {

// Decides whether a file or link opened through the system may go on to become a download. A
// request is first read into an association; none at all lets it proceed. Otherwise the matching
// preference is read under the hub lock, and if the user switched that association off, the open
// is ignored and a notice goes out through the poster the caller supplied. One table ties each
// association to its names, preference and title, and the accessors and the parser both read it.
constexpr log::Logger kOpenLog("quorvale_agent::open_association");
struct AssociationRow {
    OpenAssociation association;
    std::string_view request_name;
    std::string_view case_name;
    std::string_view preference;
    std::string_view title_key;
};

// The rows must stand in the order of the OpenAssociation enumerators, because row_of uses the
// enum value as the index: Ed2k is 2 and takes the third row. A new enumerator needs its row at
// the same position.
constexpr AssociationRow kAssociationRows[] = {
    {OpenAssociation::Torrent, "torrent", "Torrent", "torrent_assoc_user_disabled", "torrentFileAssociation"},
    {OpenAssociation::Magnet, "magnet", "Magnet", "magnet_assoc_user_disabled", "magnetLinkAssociation"},
    {OpenAssociation::Ed2k, "ed2k", "Ed2k", "ed2k_assoc_user_disabled", "ed2kLinkAssociation"},
};

const AssociationRow& row_of(OpenAssociation association) noexcept {
    return kAssociationRows[static_cast<std::size_t>(association)];
}

protocol::RpcErrorData invalid_association() {
    protocol::RpcErrorData out;
    out.code = protocol::RpcErrorCode::invalid_argument;
    out.retryable = false;
    return out;
}

std::optional<OpenAssociation> from_name(std::string_view name) {
    for (const auto& row : kAssociationRows) {
        // The match is exact and case-sensitive: "magnet" is found, "Magnet" is not.
        if (row.request_name == name) return row.association;
    }
    return std::nullopt;
}

}  // namespace

std::string_view request_name(OpenAssociation association) noexcept { return row_of(association).request_name; }
std::string_view case_name(OpenAssociation association) noexcept { return row_of(association).case_name; }
std::string_view disabled_preference(OpenAssociation association) noexcept { return row_of(association).preference; }
std::string_view title_key(OpenAssociation association) noexcept { return row_of(association).title_key; }

Result<std::optional<OpenAssociation>, protocol::RpcErrorData> read_association(const boost::json::value& params) {
    const auto* object = params.if_object();
    if (object == nullptr) return std::optional<OpenAssociation>();
    const auto* member = object->if_contains("association");
    // A null association is an open of no associated kind (a plain link), as the shell sends it.
    if (member == nullptr || member->is_null()) return std::optional<OpenAssociation>();
    // Only the three texts: a tagged object such as {"ed2k": null} is refused like any other value.
    const auto* name = member->if_string();
    // A member that is not a string leaves name null and ends in the same error as an unknown
    // name.
    const std::optional<OpenAssociation> association = name != nullptr ? from_name(*name) : std::nullopt;
    if (!association) return Err(invalid_association());
    return association;
}

Result<SystemOpen, protocol::RpcErrorData> handle_system_open(const event_hub::EventHub& hub, const boost::json::value& params,
                                                              const NoticePoster& post_notice) {
    auto association = read_association(params);
    if (!association) return Err(std::move(association).error());
    // The outer result is already known to be good; this tests the optional inside it.
    if (!*association) return SystemOpen::proceed;

    bool switched_off = false;
    std::optional<std::string> locale;
    {
        // Both preferences are read under one lock, so they belong to the same state. The lock
        // ends with this block, before the logging, text lookup and posting below.
        auto guard = hub.lock();
        const auto& values = guard.tables().view().preferences.values;
        const auto found = values.find(std::string(disabled_preference(**association)));
        // A missing or non-boolean preference counts as not switched off.
        switched_off = found != values.end() && found->second.is_bool() && found->second.as_bool();
        locale = event_hub::preferences::locale_setting(values);
    }
    if (!switched_off) return SystemOpen::proceed;

    kOpenLog.info("association turned off by user; ignoring system open", {{"association", case_name(**association)}});
    // The tag is a view into locale, which must stay alive until both lookups are done. Without a
    // locale preference, lookup turns to the system's language.
    const std::optional<std::string_view> tag = locale ? std::optional<std::string_view>(*locale) : std::nullopt;
    post_notice(notification::notification_text::lookup(title_key(**association), tag),
                notification::notification_text::lookup(kIgnoredBodyKey, tag));
    return SystemOpen::ignored;
}

NoticePoster blocking_pool_poster(boost::asio::any_io_executor executor) {
    return [executor = std::move(executor)](std::string title, std::string body) {
        // The job owns its title and body, since it may run after this call has returned.
        async::spawn_detached(executor, async::run_blocking([title = std::move(title), body = std::move(body)] {
                                  notification::show_system(title, body);
                              }));
    };
}

}  // namespace quorvale::agent::open_association
