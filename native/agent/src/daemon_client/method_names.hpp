// method_names.hpp: every engine daemon method the agent calls itself or runs for its clients, in
// one table. The gateway takes its slow lane from here; the stand-in engine is held to answer each.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvale::agent::daemon_client {

// Holds the engine daemon's method names in one compile-time table, each with a flag saying
// whether the call may wait for long. is_slow_daemon_method scans that table by name, so a
// method's lane is decided by its entry alone and there is no second list to keep in step. Nothing
// here changes at run time, so any thread may read it without a lock.
struct DaemonMethod {
    // Views a string literal, which lives as long as the program; an entry built from a temporary
    // string would dangle.
    std::string_view name;
    // Waits on the network, the disk or a plugin: a gateway session runs it beside the others.
    bool slow = false;
};

// The size is written out and must follow the entries: one entry too many does not compile, while
// a size set too high leaves default entries at the end with an empty name. An entry giving just a
// name is not slow, so a new method that waits needs its `true` spelled out.
inline constexpr std::array<DaemonMethod, 68> kDaemonMethods = {{
    {"daemon.task.create"},
    {"daemon.task.get"},
    {"daemon.task.list"},
    {"daemon.task.pause"},
    {"daemon.task.resume"},
    {"daemon.task.delete"},
    {"daemon.task.pauseAll"},
    {"daemon.task.resumeAll"},
    {"daemon.task.rename"},
    {"daemon.task.changeUrl"},
    {"daemon.task.verify", true},
    {"daemon.group.create"},
    {"daemon.group.resolvePreview", true},
    {"daemon.group.pause"},
    {"daemon.group.resume"},
    {"daemon.group.delete"},
    {"daemon.config.patch"},
    {"daemon.config.proxyTest", true},
    {"daemon.siteAuth.save"},
    {"daemon.siteAuth.list"},
    {"daemon.siteAuth.get"},
    {"daemon.siteAuth.delete"},
    {"daemon.migration.gatewayExport"},
    {"daemon.migration.gatewayAck"},
    {"daemon.migration.linkExport"},
    {"daemon.migration.linkAck"},
    {"daemon.diagnostics.describe"},
    {"daemon.diagnostics.probe", true},
    {"daemon.diagnostics.fixComponent", true},
    {"daemon.diagnostics.prepareLogExport"},
    {"daemon.component.install", true},
    {"daemon.component.listVersions", true},
    {"daemon.egress.plan", true},
    {"daemon.link.probe", true},
    {"daemon.fs.list", true},
    {"daemon.webhook.test", true},
    {"daemon.bt.trackerSubscription.refresh", true},
    {"daemon.ed2k.serverSubscription.refresh", true},
    {"daemon.selection.subscribe"},
    {"daemon.selection.unsubscribe"},
    {"daemon.rss.listSources"},
    {"daemon.rss.createSource"},
    {"daemon.rss.updateSource"},
    {"daemon.rss.deleteSource"},
    {"daemon.rss.refreshSource"},
    {"daemon.rss.getItems"},
    {"daemon.rss.itemAction"},
    {"daemon.rss.validate", true},
    {"daemon.plugin.list"},
    {"daemon.plugin.marketList", true},
    {"daemon.plugin.marketInstall", true},
    {"daemon.plugin.install", true},
    {"daemon.plugin.installDev", true},
    {"daemon.plugin.setEnabled"},
    {"daemon.plugin.uninstall"},
    {"daemon.plugin.updateSettings"},
    {"daemon.plugin.auth", true},
    {"daemon.plugin.ignoreRetry"},
    {"daemon.plugin.command", true},
    {"daemon.plugin.invoke", true},
    {"daemon.plugin.view.open", true},
    {"daemon.plugin.sniffRules"},
    {"daemon.plugin.pageScripts"},
    {"daemon.plugin.pageScriptSource"},
    {"daemon.plugin.pageInvoke", true},
    {"daemon.cdnConfig.apply"},
    {"daemon.cdnReports.peek"},
    {"daemon.cdnReports.ack"},
}};

// The match is exact and case-sensitive: "daemon.task.verify" gives true, "daemon.task.get" false.
// A name missing from the table also gives false, so false does not prove that the method exists.
constexpr bool is_slow_daemon_method(std::string_view name) {
    // The flag is tested first, which spares the string comparison for entries that are not slow.
    return std::any_of(kDaemonMethods.begin(), kDaemonMethods.end(),
                       [&](const DaemonMethod& method) { return method.slow && method.name == name; });
}

}  // namespace quorvale::agent::daemon_client
