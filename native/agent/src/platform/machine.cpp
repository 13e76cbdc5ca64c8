// machine.cpp: the processor query and the container marker.
#include "platform/machine.hpp"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace quorvale::agent::platform {

namespace {
// Tells the processor family from uname at run time or from the compilation target, and looks for
// a marker file; machine names other than "aarch64" and "arm64", such as "x86_64", count as intel.
Processor processor_of(std::string_view machine) {
    return machine == "aarch64" || machine == "arm64" ? Processor::apple : Processor::intel;
}
}  // namespace

Result<Processor, std::string> query_processor() {
    utsname name{};
    if (::uname(&name) != 0) return Err(std::string(std::strerror(errno)));
    return processor_of(name.machine);
}

Processor build_processor() {
#if defined(__aarch64__)
    return Processor::apple;
#else
    return Processor::intel;
#endif
}

bool container_marker_present(const std::filesystem::path& marker) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present; a failed lookup
    // counts as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(marker, ec)) && !ec;
}

}  // namespace quorvale::agent::platform
