// paging.hpp: the agent snapshot handed to a gateway client, and the pages of the mirrored task
// and queue tables that the snapshot leaves out.
// Both are cut under the event hub's lock and turned into JSON only after it is released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/daemon_snapshot.hpp"
#include "protocol/snapshot.hpp"
#include "protocol/table_page.hpp"
#include "event_hub/event_hub.hpp"

namespace quorvale::agent::gateway::paging {

inline constexpr std::uint32_t kDefaultPageLimit = 2000;
inline constexpr std::uint32_t kMaxPageLimit = 5000;

// The daemon snapshot without its task rows and queue rows; each total becomes the number of rows
// left out, or keeps the snapshot's own total where that table is empty.
protocol::DaemonSnapshot clone_without_tables(const protocol::DaemonSnapshot& snapshot);

// Milliseconds since the Unix epoch; 0 for a clock before the epoch or beyond 64 bits.
std::int64_t wall_clock_unix_ms();

// The hub's agent snapshot with its epoch and sequence, read together under the hub's lock;
// pairing requests carry the time they have left as seen at `now_unix_ms`.
protocol::Snapshot snapshot_for_rpc(const event_hub::EventHub& hub, std::int64_t now_unix_ms);

// A queue cursor that is not the decimal text of a signed 64-bit number.
struct CursorError {};

// The effective row limit: the requested one (2000 when none), at most 5000, at least 1.
std::uint32_t effective_limit(std::optional<std::uint32_t> requested) noexcept;

// "+5", "-12", "0"; nothing for any other text.
std::optional<std::int64_t> parse_queue_cursor(std::string_view text) noexcept;

// One page of `daemon`'s task or queue table. Tasks are paged in ascending byte order of their
// ids after the cursor; queue rows after the cursor's order, rows of one order never split.
Result<protocol::TablePage, CursorError> cut_table_page(const protocol::DaemonSnapshot& daemon,
                                                        const protocol::TablePageParams& params);

// The same over the hub's mirrored tables, with the hub's epoch and sequence, under its lock.
Result<protocol::TablePage, CursorError> table_page(const event_hub::EventHub& hub,
                                                    const protocol::TablePageParams& params);

}  // namespace quorvale::agent::gateway::paging
