// download_scheme.hpp: the schemes an address offered for download may have.
#pragma once

#include <string_view>

namespace quorvale::protocol {

// Whether `url` names a scheme a download may have: http, https, ftp, ftps, magnet, ed2k or
// thunder (ASCII case ignored). Anything else (file:, data:, javascript:, none) is not fetched
// on behalf of someone else.
bool has_download_scheme(std::string_view url) noexcept;

}  // namespace quorvale::protocol
