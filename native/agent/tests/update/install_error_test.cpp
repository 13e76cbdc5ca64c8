/*
 * Checks the text and the failure kind of each sort of install error, the kind being what
 * separates a bad package (verify) and disk trouble (storage) from a failed installation
 * (install).
 */
#include "update/install/install_error.hpp"

#include <gtest/gtest.h>

namespace quorvale::agent::update::install {
namespace {

using protocol::InstallKind;
using protocol::UpdateFailureKind;

TEST(UpdateInstallError, TextsAndFailureKinds) {
    // EACCES is 13 on Linux and macOS, which the expected "(os error 13)" relies on; the words
    // before it are taken from the code itself, as they vary by platform.
    const std::error_code denied(EACCES, std::generic_category());
    // io accepts an error code or a plain string, and just the code adds a number to the text. A
    // failed rename through replace counts as install, not storage, although its cause is the same
    // error code.
    const struct {
        InstallError error;
        std::string text;
        UpdateFailureKind failure;
    } rows[] = {
        {InstallError::invalid_package("no executable in archive"), "invalid update package: no executable in archive",
         UpdateFailureKind::verify},
        {InstallError::io("create staging dir", denied), "create staging dir: " + denied.message() + " (os error 13)",
         UpdateFailureKind::storage},
        {InstallError::io("resolve install dir", std::string("no parent directory")),
         "resolve install dir: no parent directory", UpdateFailureKind::storage},
        {InstallError::replace("rename executable", denied), "rename executable: " + denied.message() + " (os error 13)",
         UpdateFailureKind::install},
        {InstallError::unsupported(InstallKind::unknown), "in-app install is not supported for Unknown",
         UpdateFailureKind::install},
        {InstallError::unsupported(InstallKind::server_binary), "in-app install is not supported for ServerBinary",
         UpdateFailureKind::install},
        {InstallError::task_failed("task was cancelled"), "install task failed: task was cancelled", UpdateFailureKind::install},
        {InstallError::message("signature team mismatch"), "signature team mismatch", UpdateFailureKind::install},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.error.display(), row.text);
        EXPECT_EQ(row.error.failure_kind(), row.failure);
    }
}

}  // namespace
}  // namespace quorvale::agent::update::install
