// http_client.cpp: building an HTTP client record.
// A client that could never connect is refused here rather than failing every request later.
#include "http_client/http_client.hpp"

namespace quorvale::agent::http_client {

Result<SharedHttpClient, Error> build(std::chrono::seconds connect_timeout,
                                      std::optional<std::chrono::seconds> request_timeout) {
    if (connect_timeout.count() <= 0) return Err(Error::message("HTTP client needs a positive connect time-out"));
    return std::make_shared<const HttpClient>(HttpClient{connect_timeout, request_timeout});
}

}  // namespace quorvale::agent::http_client
