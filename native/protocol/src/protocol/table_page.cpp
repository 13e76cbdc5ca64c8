// table_page.cpp: one page of the daemon's task or queue-order table ("system.taskPage").
// All routines come from the member tables.
#include "protocol/table_page.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(TablePageParams)
QUORVALE_JSON_CODEC_IMPL(TablePage)

Result<TablePageAnswer, ReadError> TablePageAnswer::from_json(std::string_view text) {
    return protocol::from_json<TablePageAnswer>(text);
}

void TablePageAnswer::write_json(std::string& out) const { protocol::write_json(out, *this); }

std::string_view wire_name(TableSection section) { return enum_name(section); }

}  // namespace quorvale::protocol
