// curl_library.cpp: libcurl loaded by its first holder and closed after its last.
#include "http_client/curl_library.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#if defined(QUORVALE_SANITIZED)
#include <dlfcn.h>
#include <link.h>
#endif

#include "platform/shared_library.hpp"

namespace quorvale::agent::http_client {

namespace {

// The ABI the headers describe; libcurl has kept this soname since 2006.
constexpr const char* kCurlSoname = "libcurl.so.4";

void bind_curl(platform::FunctionBinder& bind, CurlLibrary& curl) {
    bind(curl.global_init, "curl_global_init")(curl.global_cleanup, "curl_global_cleanup")(curl.easy_init, "curl_easy_init")(
        curl.easy_cleanup, "curl_easy_cleanup")(curl.easy_setopt, "curl_easy_setopt")(curl.easy_getinfo, "curl_easy_getinfo")(
        curl.easy_perform, "curl_easy_perform")(curl.easy_strerror, "curl_easy_strerror")(curl.slist_append, "curl_slist_append")(
        curl.slist_free_all, "curl_slist_free_all");
    bind(curl.easy_pause, "curl_easy_pause")(curl.easy_reset, "curl_easy_reset")(curl.multi_init, "curl_multi_init")(curl.multi_cleanup, "curl_multi_cleanup")(
        curl.multi_setopt, "curl_multi_setopt")(curl.multi_add_handle, "curl_multi_add_handle")(
        curl.multi_remove_handle, "curl_multi_remove_handle")(curl.multi_socket_action, "curl_multi_socket_action")(
        curl.multi_info_read, "curl_multi_info_read")(curl.multi_strerror, "curl_multi_strerror");
}

// Loading and closing take one lock, so a load never meets the clean-up of the one before it.
// Never destroyed: a handle may outlive the statics of the program at exit.
struct CurlState {
    std::mutex mutex;
    std::weak_ptr<const CurlLibrary> current;
};

CurlState& state() {
    static auto* shared = new CurlState;
    return *shared;
}

// One load of the library: its functions and the opening that keeps them valid.
struct LoadedCurl {
    explicit LoadedCurl(platform::SharedLibrary opened) : library(std::move(opened)) {}
    LoadedCurl(const LoadedCurl&) = delete;
    LoadedCurl& operator=(const LoadedCurl&) = delete;
    ~LoadedCurl() {
        std::lock_guard lock(state().mutex);
        if (initialised) table.global_cleanup();
        std::move(library).unload();
    }

    platform::SharedLibrary library;
    CurlLibrary table;
    bool initialised = false;
};

#if defined(QUORVALE_SANITIZED)
// The leak checker keeps a record of each thread's blocks of thread-local storage in loaded
// libraries. When closing libcurl unloads a dependency with such storage (the TLS library's), the
// record goes stale and the check at exit reads freed memory and crashes the process. In sanitizer
// builds those dependencies stay loaded once loaded; libcurl itself still comes and goes.
void keep_thread_local_libraries() {
    std::vector<std::string> names;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            if (info->dlpi_name == nullptr || *info->dlpi_name == '\0') return 0;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_TLS) {
                    static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
                    break;
                }
            }
            return 0;
        },
        &names);
    // Outside the iteration, which holds the loader's lock; the reference taken is never dropped.
    for (const auto& name : names) ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
#endif

}  // namespace

Result<CurlHandle, Error> curl_library() {
    CurlState& shared = state();
    // Declared before the lock: a load that fails half-way is closed once the lock is released.
    std::shared_ptr<LoadedCurl> loaded;
    std::lock_guard lock(shared.mutex);
    if (auto held = shared.current.lock()) return held;
    auto opened = platform::SharedLibrary::open(kCurlSoname);
    if (!opened) return Err(opened.error());
    loaded = std::make_shared<LoadedCurl>(std::move(opened).value());
    platform::FunctionBinder bind(loaded->library);
    bind_curl(bind, loaded->table);
    if (auto bound = bind.finish(); !bound) return Err(bound.error());
    // Before any other thread uses this load, as libcurl asks.
    if (const CURLcode code = loaded->table.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        return Err(Error::message(std::string("libcurl could not start: ") + loaded->table.easy_strerror(code)));
    }
    loaded->initialised = true;
#if defined(QUORVALE_SANITIZED)
    keep_thread_local_libraries();
#endif
    CurlHandle handle(loaded, &loaded->table);
    shared.current = handle;
    return handle;
}

bool curl_library_loaded() {
    CurlState& shared = state();
    std::lock_guard lock(shared.mutex);
    return !shared.current.expired();
}

}  // namespace quorvale::agent::http_client
