// url_userinfo.hpp: addresses in a text with their user information hidden.
#pragma once

#include <string>
#include <string_view>

namespace quorvale::text {

// `text` with the user information of every address in it ("https://user:password@host/..." and
// "https://user@host") written as "***": what a log or an error text may show of an address.
std::string mask_url_userinfo(std::string_view text);

}  // namespace quorvale::text
