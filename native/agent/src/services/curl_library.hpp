// curl_library.hpp: the functions of libcurl the agent calls, loaded with the library on first use.
// libcurl brings some twenty libraries (Kerberos, LDAP, GnuTLS, SSH, ...) with it, about three
// megabytes resident in every agent; only an occasional document download needs them.
#pragma once

#include <curl/curl.h>

#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::services {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_easy_pause) easy_pause = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_setopt) multi_setopt = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
};

// Loads libcurl and runs curl_global_init() on the first call; later calls return the same
// table, or the same error when the library could not be loaded. Safe from any thread.
Result<const CurlLibrary*, Error> curl_library();

}  // namespace quorvale::agent::services
