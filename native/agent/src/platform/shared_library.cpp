// shared_library.cpp: dlopen and dlsym with their failures as errors.
#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include <string>
#include <utility>

namespace quorvale::agent::platform {

namespace {

// dlerror() describes the last failure of this thread and may be empty when nothing is known.
std::string last_dl_failure() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown failure";
}

}  // namespace

Result<SharedLibrary, Error> SharedLibrary::open(std::string soname) {
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Err(Error::message("could not load " + soname + ": " + last_dl_failure()));
    return SharedLibrary(std::move(soname), handle);
}

Result<void*, Error> SharedLibrary::symbol(const char* name) const {
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) return Err(Error::message(soname_ + " has no function " + name));
    return address;
}

void SharedLibrary::unload() && {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
}

Result<void, Error> FunctionBinder::finish() const {
    if (missing_) return Err(*missing_);
    return {};
}

}  // namespace quorvale::agent::platform
