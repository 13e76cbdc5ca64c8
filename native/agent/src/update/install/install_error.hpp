// install_error.hpp: the failure of an install step, with the text a client is shown and the
// failure kind a failed install reports for it.
#pragma once

#include <string>
#include <system_error>

#include "protocol/update_status.hpp"

namespace quorvale::agent::update::install {

struct InstallError {
    enum class Kind {
        invalid_package,  // detail: what is wrong with the package
        io,               // detail: the step's context; error: what the system said (preparing files)
        replace,          // the same, for the steps that move the installed program itself
        unsupported,      // kind: the install kind that has no in-app install
        task_failed,      // detail: why the install task ended
        message,          // detail: the whole text
    };
    Kind kind = Kind::message;
    std::string detail;
    std::error_code error;
    std::string fixed_error;  // an I/O error made from a fixed message, shown alone
    protocol::InstallKind install_kind = protocol::InstallKind::unknown;

    static InstallError invalid_package(std::string what) { return {.kind = Kind::invalid_package, .detail = std::move(what)}; }
    static InstallError io(std::string context, std::error_code error) {
        return {.kind = Kind::io, .detail = std::move(context), .error = error};
    }
    static InstallError io(std::string context, std::string fixed) {
        return {.kind = Kind::io, .detail = std::move(context), .fixed_error = std::move(fixed)};
    }
    static InstallError replace(std::string context, std::error_code error) {
        return {.kind = Kind::replace, .detail = std::move(context), .error = error};
    }
    static InstallError unsupported(protocol::InstallKind kind) { return {.kind = Kind::unsupported, .install_kind = kind}; }
    static InstallError task_failed(std::string why) { return {.kind = Kind::task_failed, .detail = std::move(why)}; }
    static InstallError message(std::string text) { return {.kind = Kind::message, .detail = std::move(text)}; }

    std::string display() const;
    // verify for a bad package, storage for file preparation, install for the rest.
    protocol::UpdateFailureKind failure_kind() const;
};

// "MacosApp", "ServerBinary", ...: the kind as messages name it.
std::string_view display_name(protocol::InstallKind kind);

}  // namespace quorvale::agent::update::install
