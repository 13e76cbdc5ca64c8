// curl_library.cpp: libcurl's functions looked up once, in the process's first transfer.
#include "services/curl_library.hpp"

#include <string>

#include "platform/shared_library.hpp"

namespace quorvale::agent::services {

namespace {

// The ABI the headers describe; libcurl has kept this soname since 2006.
constexpr const char* kCurlSoname = "libcurl.so.4";

void bind_curl(platform::FunctionBinder& bind, CurlLibrary& curl) {
    bind(curl.global_init, "curl_global_init")(curl.easy_init, "curl_easy_init")(curl.easy_cleanup, "curl_easy_cleanup")(
        curl.easy_setopt, "curl_easy_setopt")(curl.easy_getinfo, "curl_easy_getinfo")(curl.easy_perform, "curl_easy_perform")(
        curl.easy_strerror, "curl_easy_strerror")(curl.slist_append, "curl_slist_append")(curl.slist_free_all,
                                                                                          "curl_slist_free_all");
    bind(curl.easy_pause, "curl_easy_pause")(curl.multi_init, "curl_multi_init")(curl.multi_cleanup, "curl_multi_cleanup")(
        curl.multi_setopt, "curl_multi_setopt")(curl.multi_add_handle, "curl_multi_add_handle")(
        curl.multi_remove_handle, "curl_multi_remove_handle")(curl.multi_socket_action, "curl_multi_socket_action")(
        curl.multi_info_read, "curl_multi_info_read")(curl.multi_strerror, "curl_multi_strerror");
}

Result<CurlLibrary, Error> load_curl() {
    auto loaded = platform::load_functions<CurlLibrary>(kCurlSoname, &bind_curl);
    if (!loaded) return loaded;
    // Once per process and before any other thread uses the library, as libcurl asks.
    if (const CURLcode code = loaded->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        return Err(Error::message(std::string("libcurl could not start: ") + loaded->easy_strerror(code)));
    }
    return loaded;
}

}  // namespace

Result<const CurlLibrary*, Error> curl_library() {
    static const Result<CurlLibrary, Error> loaded = load_curl();
    return platform::kept_table(loaded);
}

}  // namespace quorvale::agent::services
