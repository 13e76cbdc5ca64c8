// install_error.cpp: texts and failure kinds of the install errors.
#include "update/install/install_error.hpp"
#include "base/os_error.hpp"

#include <fmt/format.h>

namespace quorvale::agent::update::install {

namespace {
// The system's description followed by its number, as the platform's I/O error prints it.
std::string io_text(const InstallError& error) {
    // A fixed text wins over the code. With no fixed text and a zero code the answer is empty, so
    // os_error_text is only asked about a real error.
    if (!error.fixed_error.empty() || !error.error) return error.fixed_error;
    return os_error_text(error.error);
}
}  // namespace

// The views point at string literals, so they stay valid after the call and need no owner.
std::string_view display_name(protocol::InstallKind kind) {
    using K = protocol::InstallKind;
    switch (kind) {
        case K::windows_setup: return "WindowsSetup";
        case K::windows_portable: return "WindowsPortable";
        case K::macos_app: return "MacosApp";
        case K::linux_app_image: return "LinuxAppImage";
        case K::linux_deb: return "LinuxDeb";
        case K::linux_arch: return "LinuxArch";
        case K::linux_portable: return "LinuxPortable";
        case K::server_binary: return "ServerBinary";
        case K::docker: return "Docker";
        case K::synology: return "Synology";
        case K::qnap: return "Qnap";
        case K::openwrt: return "Openwrt";
        case K::fnos: return "Fnos";
        case K::android_apk: return "AndroidApk";
        // Leaves the switch to share the fallback below with any value outside the enumerators.
        case K::unknown: break;
    }
    return "Unknown";
}

// Builds the text from the fields that the factory for this kind filled in: unsupported reads
// install_kind and leaves detail unused, so synology gives "in-app install is not supported for
// Synology".
std::string InstallError::display() const {
    switch (kind) {
        case Kind::invalid_package: return fmt::format("invalid update package: {}", detail);
        case Kind::io:
        // Both kinds read the same here; only failure_kind() tells them apart.
        case Kind::replace: return fmt::format("{}: {}", detail, io_text(*this));
        case Kind::unsupported: return fmt::format("in-app install is not supported for {}", display_name(install_kind));
        case Kind::task_failed: return fmt::format("install task failed: {}", detail);
        case Kind::message: return detail;
    }
    return detail;
}

protocol::UpdateFailureKind InstallError::failure_kind() const {
    switch (kind) {
        case Kind::invalid_package: return protocol::UpdateFailureKind::verify;
        case Kind::io: return protocol::UpdateFailureKind::storage;
        // Takes in replace, unsupported, task_failed and message; a Kind added later also lands
        // here unless it gets its own case.
        default: return protocol::UpdateFailureKind::install;
    }
}

}  // namespace quorvale::agent::update::install
