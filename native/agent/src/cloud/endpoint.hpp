// endpoint.hpp: the cloud's base URL: the check a configured value must pass and its normal form.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cloud/errors.hpp"

namespace quorvale::agent::cloud::endpoint {

// Surrounding white space removed, then every "/" at the end.
std::string parse(std::string_view text);

// An absolute URL whose scheme is https, or http for a loopback host (localhost, 127.0.0.0/8,
// [::1]). Plain http elsewhere would send the account's tokens in clear text.
Result<void, CloudError> validate(std::string_view text);

}  // namespace quorvale::agent::cloud::endpoint
