// curl_library.hpp: the functions of libcurl the agent calls, loaded while something fetches.
// libcurl brings some thirty libraries (Kerberos, LDAP, GnuTLS, SSH, ...) with it, several
// megabytes resident; an agent with nothing to fetch gives them back.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::http_client {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_global_cleanup) global_cleanup = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_easy_pause) easy_pause = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_setopt) multi_setopt = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
};

// libcurl, loaded for as long as a handle to it is held. The first holder loads the library and
// runs curl_global_init(); when the last handle is dropped, curl_global_cleanup() runs and the
// library is closed. Whoever makes a curl handle, starts a transfer or may be called back by
// libcurl keeps a handle until all of that is over. Safe from any thread.
using CurlHandle = std::shared_ptr<const CurlLibrary>;
Result<CurlHandle, Error> curl_library();

// Whether libcurl is loaded through curl_library() at this moment.
bool curl_library_loaded();

}  // namespace quorvale::agent::http_client
