// transport_types.hpp: the plain HTTP values of the listener, which the management API library
// owns and shares; the listener names them as its own.
#pragma once

#include "http/types.hpp"

namespace quorvale::agent::listener {

using api::http::HeaderList;
using api::http::HttpRequest;
using api::http::HttpResponse;
using api::http::iequals_ascii;
using api::http::IpAddress;
using api::http::SocketAddress;

}  // namespace quorvale::agent::listener
