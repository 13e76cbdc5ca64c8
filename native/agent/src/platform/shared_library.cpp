// shared_library.cpp: dlopen and dlsym with their failures as errors.
#include "platform/shared_library.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

namespace quorvale::agent::platform {

namespace {

// dlerror() describes the last failure of this thread and may be empty when nothing is known.
std::string last_dl_failure() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown failure";
}

using LoadedObject = SharedLibrary::LoadedObject;

std::vector<LoadedObject> loaded_objects() {
    std::vector<LoadedObject> found;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            if (info->dlpi_name != nullptr && *info->dlpi_name != '\0') {
                static_cast<std::vector<LoadedObject>*>(out)->push_back({info->dlpi_name, info->dlpi_addr});
            }
            return 0;
        },
        &found);
    return found;
}

// Whether the loader wrote into the object's code to relocate it; such pages are its own copies.
bool has_text_relocations(const dl_phdr_info& info) {
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        if (info.dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
        for (const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
             entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_TEXTREL) return true;
            if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0) return true;
        }
    }
    return false;
}

// Drops this process's pages of the object's segments that were never written: its code and
// constant data, less the part the loader relocated before making it read-only (RELRO), whose
// pages are private copies. Each dropped page is still the file's, so a later use reads it again
// from there; only whole pages inside such a segment are dropped.
void release_unwritten_pages_of(const dl_phdr_info& info) {
    if (has_text_relocations(info)) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto down = [&](std::uintptr_t address) { return address & ~(page - 1); };
    const auto up = [&](std::uintptr_t address) { return down(address + page - 1); };
    std::uintptr_t relro_begin = 0;
    std::uintptr_t relro_end = 0;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const auto& segment = info.dlpi_phdr[i];
        if (segment.p_type != PT_GNU_RELRO) continue;
        relro_begin = down(info.dlpi_addr + segment.p_vaddr);
        relro_end = up(info.dlpi_addr + segment.p_vaddr + segment.p_memsz);
    }
    const auto release = [](std::uintptr_t begin, std::uintptr_t end) {
        if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    };
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const auto& segment = info.dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
        const std::uintptr_t begin = up(info.dlpi_addr + segment.p_vaddr);
        const std::uintptr_t end = down(info.dlpi_addr + segment.p_vaddr + segment.p_filesz);
        if (relro_end <= begin || relro_begin >= end) {
            release(begin, end);
        } else {
            release(begin, relro_begin);
            release(relro_end, end);
        }
    }
}

}  // namespace

Result<SharedLibrary, Error> SharedLibrary::open(std::string soname) {
    const auto before = loaded_objects();
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Err(Error::message("could not load " + soname + ": " + last_dl_failure()));
    auto drawn_in = loaded_objects();
    std::erase_if(drawn_in, [&](const LoadedObject& object) {
        return std::find(before.begin(), before.end(), object) != before.end();
    });
    return SharedLibrary(std::move(soname), handle, std::move(drawn_in));
}

void release_unwritten_pages() {
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            // The kernel's own object (vDSO) is no file's: its pages would not come back from one.
            const auto vdso = ::getauxval(AT_SYSINFO_EHDR);
            const auto headers = reinterpret_cast<std::uintptr_t>(info->dlpi_phdr);
            if (vdso != 0 && headers >= vdso && headers - vdso < static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE))) {
                return 0;
            }
            release_unwritten_pages_of(*info);
            return 0;
        },
        nullptr);
}

Result<void*, Error> SharedLibrary::symbol(const char* name) const {
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) return Err(Error::message(soname_ + " has no function " + name));
    return address;
}

void SharedLibrary::unload() && {
    if (handle_ == nullptr) return;
    ::dlclose(handle_);
    handle_ = nullptr;
    if (drawn_in_.empty()) return;
    // What is still loaded of what this opening drew in can no longer be unloaded, and the code
    // that used the library ran in the program and its other libraries: none of it has anything
    // left to do once the library is closed.
    release_unwritten_pages();
    drawn_in_.clear();
}

Result<void, Error> FunctionBinder::finish() const {
    if (missing_) return Err(*missing_);
    return {};
}

}  // namespace quorvale::agent::platform
