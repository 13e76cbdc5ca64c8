/*
 * Checks how the agent works out which kind of install it runs as, which release package keys fit
 * it, and whether the user has to update by hand. decide receives its facts as a DetectInputs
 * value, so a table row can describe a desktop, a server or a container without being run on one.
 * The second test covers the path helpers: one finds the app bundle around an executable, the
 * other the folder in which an update replaces things.
 */
#include "update/install/detect.hpp"

#include <gtest/gtest.h>

namespace quorvale::agent::update {
namespace {

using install::detect::decide;
using install::detect::DetectInputs;
using platform::Processor;
using protocol::InstallKind;
using protocol::ManualUpdateReason;

// The rows fix an order of precedence. A blank release stamp gives unofficial_build ahead of
// read_only_location, managed_package and unsupported, yet the install kind is still reported. On
// a server a known install source wins over the container marker, and an unknown word counts as no
// source. A desktop ignores both. Managed installs get no keys, while a server without an
// executable keeps its linux key and is marked unsupported.
TEST(UpdateInstallDetection, DecidesKindKeysAndReasonAsTabled) {
    using Keys = std::vector<std::string>;
    const std::filesystem::path in_applications = "/Applications/Quorvale.app/Contents/MacOS/quorvale-agent";
    const std::filesystem::path server_exe = "/opt/quorvale/quorvale-agent";
    // The processor is a Result because looking it up can fail; that row expects the keys of the
    // processor the test was built for. Rows that leave the field out expect x64 keys and so rest
    // on the default in DetectInputs.
    const Result<Processor, std::string> intel = Processor::intel;
    const Result<Processor, std::string> apple = Processor::apple;
    // Example: the row "unofficial beats read-only" has an executable under /Volumes, which alone
    // would give read_only_location, as the disk image row shows. Its stamp " \t" holds nothing
    // but blanks and counts as empty, so the reason becomes unofficial_build, while keys and kind
    // stay those of a macOS app.
    const struct {
        const char* what;
        // Fields a row does not name keep their defaults: the desktop rows leave server_mode out,
        // and the "no executable" rows leave out the path.
        DetectInputs inputs;
        // Keys is a vector, so its equality depends on order: the dmg key stands before the
        // tarball key.
        InstallContext expected;
    } rows[] = {
        {"desktop, Intel", {.executable = in_applications, .release_stamp = "0.6.3", .processor = intel},
         {Keys{"macos_dmg_x64", "macos_tarball_x64"}, ReleaseComponent::app, std::nullopt, InstallKind::macos_app}},
        {"desktop, Apple", {.executable = in_applications, .release_stamp = "0.6.3", .processor = apple},
         {Keys{"macos_dmg_arm64", "macos_tarball_arm64"}, ReleaseComponent::app, std::nullopt, InstallKind::macos_app}},
        {"desktop, processor unknown: the build's",
         {.executable = in_applications, .release_stamp = "0.6.3", .processor = Err(std::string("no uname"))},
         {platform::build_processor() == Processor::apple ? Keys{"macos_dmg_arm64", "macos_tarball_arm64"}
                                                          : Keys{"macos_dmg_x64", "macos_tarball_x64"},
          ReleaseComponent::app, std::nullopt, InstallKind::macos_app}},
        {"desktop, translocated",
         {.executable = "/private/var/folders/x/AppTranslocation/ABC/d/Quorvale.app/Contents/MacOS/quorvale-agent",
          .release_stamp = "0.6.3"},
         {Keys{"macos_dmg_x64", "macos_tarball_x64"}, ReleaseComponent::app, ManualUpdateReason::read_only_location,
          InstallKind::macos_app}},
        {"desktop, disk image",
         {.executable = "/Volumes/Quorvale/Quorvale.app/Contents/MacOS/quorvale-agent", .release_stamp = "0.6.3"},
         {Keys{"macos_dmg_x64", "macos_tarball_x64"}, ReleaseComponent::app, ManualUpdateReason::read_only_location,
          InstallKind::macos_app}},
        {"desktop, unofficial beats read-only",
         {.executable = "/Volumes/Quorvale/Quorvale.app/Contents/MacOS/quorvale-agent", .release_stamp = " \t"},
         {Keys{"macos_dmg_x64", "macos_tarball_x64"}, ReleaseComponent::app, ManualUpdateReason::unofficial_build,
          InstallKind::macos_app}},
        {"desktop, install source ignored",
         {.executable = in_applications, .release_stamp = "0.6.3", .install_source = "docker", .container_marker = true},
         {Keys{"macos_dmg_x64", "macos_tarball_x64"}, ReleaseComponent::app, std::nullopt, InstallKind::macos_app}},
        {"desktop, no executable", {.release_stamp = "0.6.3"},
         {Keys{}, ReleaseComponent::app, ManualUpdateReason::unsupported, InstallKind::unknown}},
        {"desktop, no executable, unofficial", {.release_stamp = ""},
         {Keys{}, ReleaseComponent::app, ManualUpdateReason::unofficial_build, InstallKind::unknown}},
        {"server, plain", {.server_mode = true, .executable = server_exe, .release_stamp = "0.6.3"},
         {Keys{"linux_x64"}, ReleaseComponent::server, std::nullopt, InstallKind::server_binary}},
        {"server, plain, Apple", {.server_mode = true, .executable = server_exe, .release_stamp = "0.6.3", .processor = apple},
         {Keys{"linux_arm64"}, ReleaseComponent::server, std::nullopt, InstallKind::server_binary}},
        {"server, no executable", {.server_mode = true, .release_stamp = "0.6.3"},
         {Keys{"linux_x64"}, ReleaseComponent::server, ManualUpdateReason::unsupported, InstallKind::unknown}},
        {"server, container", {.server_mode = true, .executable = server_exe, .release_stamp = "0.6.3", .container_marker = true},
         {Keys{}, ReleaseComponent::server, ManualUpdateReason::managed_package, InstallKind::docker}},
        {"server, container, unofficial",
         {.server_mode = true, .executable = server_exe, .release_stamp = "", .container_marker = true},
         {Keys{}, ReleaseComponent::server, ManualUpdateReason::unofficial_build, InstallKind::docker}},
        {"server, QNAP with blanks",
         {.server_mode = true, .executable = server_exe, .release_stamp = "0.6.3", .install_source = " QNAP "},
         {Keys{}, ReleaseComponent::server, ManualUpdateReason::managed_package, InstallKind::qnap}},
        {"server, source wins over the marker",
         {.server_mode = true, .executable = server_exe, .release_stamp = "0.6.3", .install_source = "synology",
          .container_marker = true},
         {Keys{}, ReleaseComponent::server, ManualUpdateReason::managed_package, InstallKind::synology}},
        {"server, openwrt", {.server_mode = true, .executable = server_exe, .release_stamp = "0.6.3", .install_source = "OpenWrt"},
         {Keys{}, ReleaseComponent::server, ManualUpdateReason::managed_package, InstallKind::openwrt}},
        {"server, fnos", {.server_mode = true, .executable = server_exe, .release_stamp = "0.6.3", .install_source = "fnos"},
         {Keys{}, ReleaseComponent::server, ManualUpdateReason::managed_package, InstallKind::fnos}},
        {"server, unknown word",
         {.server_mode = true, .executable = server_exe, .release_stamp = "0.6.3", .install_source = "homebrew"},
         {Keys{"linux_x64"}, ReleaseComponent::server, std::nullopt, InstallKind::server_binary}},
        {"server, unknown word in a container",
         {.server_mode = true, .executable = server_exe, .release_stamp = "0.6.3", .install_source = "homebrew",
          .container_marker = true},
         {Keys{}, ReleaseComponent::server, ManualUpdateReason::managed_package, InstallKind::docker}},
        {"server, empty source", {.server_mode = true, .executable = server_exe, .release_stamp = "0.6.3", .install_source = ""},
         {Keys{"linux_x64"}, ReleaseComponent::server, std::nullopt, InstallKind::server_binary}},
    };
    for (const auto& row : rows) {
        // EXPECT_EQ does not stop the loop, so the trace is what tells which row failed.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(decide(row.inputs), row.expected);
    }
}

TEST(UpdateInstallDetection, AppBundleAndReplacedFolder) {
    EXPECT_EQ(outermost_app_bundle("/Applications/Quorvale.app/Contents/MacOS/quorvale-agent"),
              std::filesystem::path("/Applications/Quorvale.app"));
    // With nested bundles the one nearest the root wins. Taking Inner.app would make an update
    // replace a helper and leave the app around it as it was.
    EXPECT_EQ(outermost_app_bundle("/A/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/x"),
              std::filesystem::path("/A/Outer.app"));
    // The component must end in exactly .app, so x.apps is no bundle; the next line adds that
    // something has to stand before the suffix.
    EXPECT_EQ(outermost_app_bundle("/A/x.apps/bin/agent"), std::nullopt);
    EXPECT_EQ(outermost_app_bundle("/A/.app/bin/agent"), std::nullopt);
    EXPECT_EQ(outermost_app_bundle("/opt/quorvale/agent"), std::nullopt);

    using install::replace_target_for;
    // For an app the result is the folder that holds the bundle, not the bundle itself, since the
    // whole bundle is swapped there.
    EXPECT_EQ(replace_target_for(InstallKind::macos_app, std::filesystem::path("/Applications/Quorvale.app/Contents/MacOS/a")),
              std::filesystem::path("/Applications"));
    // An app kind whose path has no bundle in it yields nothing; it does not fall back to the
    // folder of the executable as a server binary would.
    EXPECT_EQ(replace_target_for(InstallKind::macos_app, std::filesystem::path("/opt/quorvale/agent")), std::nullopt);
    EXPECT_EQ(replace_target_for(InstallKind::server_binary, std::filesystem::path("/opt/quorvale/agent")),
              std::filesystem::path("/opt/quorvale"));
    // Without an executable there is no folder to derive, so callers must be ready for an empty
    // result.
    EXPECT_EQ(replace_target_for(InstallKind::server_binary, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quorvale::agent::update
