#include "hotkey/global_shortcuts.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "logging/locale.hpp"
#include "protocol/tape.hpp"

namespace quorvale::agent::hotkey {
namespace {

namespace json = boost::json;
using protocol::GlobalShortcutBackend;
using protocol::GlobalShortcutState;
using protocol::GlobalShortcutStatusDto;
using protocol::ShellStatusDto;

// The event hub as the synchronisation sees it: preference values, the current shell status and
// the "shellChanged" events published, which it applies as the hub would.
class FakeShortcutHub final : public ShortcutHub {
public:
    PreferenceValues preferences;
    ShellStatusDto shell;
    std::vector<ShellStatusDto> published;
    int preference_reads = 0;

    void set(std::string key, std::string_view json_text) {
        preferences[std::move(key)] = *protocol::json_text::parse_value(json_text);
    }

    // ShortcutHub
    void read_preferences(const std::function<void(const PreferenceValues&)>& read) override {
        ++preference_reads;
        read(preferences);
    }
    void update_shell(
        const std::function<std::optional<ShellStatusDto>(const ShellStatusDto&)>& decide) override {
        if (auto next = decide(shell)) {
            shell = *next;
            published.push_back(std::move(*next));
        }
    }
};

struct Fixture {
    FakeShortcutHub hub;
    HotkeyController controller;
    RecordingHotkeyRegistrar* registrar = nullptr;

    Fixture() {
        auto owned = std::make_unique<RecordingHotkeyRegistrar>();
        registrar = owned.get();
        controller.registrar = std::move(owned);
    }

    void run() { global_shortcuts::parse_setting(controller, hub); }

    // The shell's handling of a report: store it when it is current, then synchronise again.
    bool report(const HotkeyReport& report) {
        if (!controller.accept_report(report)) return false;
        run();
        return true;
    }
    bool report_all(GlobalShortcutBackend backend, GlobalShortcutState state) {
        return report(registrar->report_all(backend, state));
    }
};

std::vector<std::string> triggers_of(const std::vector<HotkeyRegistration>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.label + "=" + r.trigger.text() + "#" + std::to_string(r.id));
    return out;
}

TEST(GlobalShortcutSync, WithoutRegistrarPublishesUnavailableUnlessHeld) {
    FakeShortcutHub hub;
    HotkeyController controller;
    global_shortcuts::parse_setting(controller, hub);
    EXPECT_TRUE(hub.published.empty());  // the hub already holds "unavailable" with no entries
    EXPECT_FALSE(controller.dirty);
    EXPECT_EQ(hub.preference_reads, 0);

    HotkeyController second;
    hub.shell.tray_available = true;
    hub.shell.resident = true;
    hub.shell.tray_unavailable_reason = protocol::TrayUnavailableReason::no_host;
    hub.shell.global_shortcuts.backend = GlobalShortcutBackend::mac_os;
    hub.shell.global_shortcuts.entries = {{"show_window", "f5", GlobalShortcutState::active, std::nullopt}};
    global_shortcuts::parse_setting(second, hub);
    ASSERT_EQ(hub.published.size(), 1u);
    const ShellStatusDto& status = hub.published[0];
    EXPECT_TRUE(status.tray_available);
    EXPECT_TRUE(status.resident);
    EXPECT_EQ(status.tray_unavailable_reason, protocol::TrayUnavailableReason::no_host);
    EXPECT_EQ(status.global_shortcuts, protocol::GlobalShortcutsStatusDto{});
    global_shortcuts::parse_setting(second, hub);
    EXPECT_EQ(hub.published.size(), 1u);
}

TEST(GlobalShortcutSync, NoSettingRegistersNothingAndPublishesEmptyEntriesAfterTheReport) {
    Fixture f;
    f.run();
    ASSERT_EQ(f.registrar->requests().size(), 1u);
    EXPECT_TRUE(f.registrar->last_request().empty());
    EXPECT_TRUE(f.controller.pending);
    EXPECT_TRUE(f.hub.published.empty());  // nothing while the report is pending

    ASSERT_TRUE(f.report_all(GlobalShortcutBackend::mac_os, GlobalShortcutState::active));
    ASSERT_EQ(f.hub.published.size(), 1u);
    EXPECT_EQ(f.hub.published[0].global_shortcuts.backend, GlobalShortcutBackend::mac_os);
    EXPECT_TRUE(f.hub.published[0].global_shortcuts.entries.empty());

    // Nothing changed: no registration, no publication, one preference read per call.
    f.run();
    EXPECT_EQ(f.registrar->requests().size(), 1u);
    EXPECT_EQ(f.hub.published.size(), 1u);
}

TEST(GlobalShortcutSync, ConflictsAreReportedAsFailedEntries) {
    Fixture f;
    f.hub.set("desktop.shortcuts.global",
              R"({"pause_all":["ctrl-alt-p","ctrl-alt-s"],"show_window":["ctrl-alt-s","double:alt"]})");
    f.run();
    EXPECT_EQ(triggers_of(f.registrar->last_request()),
              (std::vector<std::string>{"show_window=ctrl-alt-s#0", "show_window=double:alt#1", "pause_all=ctrl-alt-p#2"}));
    HotkeyReport report{GlobalShortcutBackend::mac_os,
                        {{0, GlobalShortcutState::active, std::nullopt},
                         {2, GlobalShortcutState::in_use, "taken by another application"}}};
    ASSERT_TRUE(f.report(report));
    ASSERT_EQ(f.hub.published.size(), 1u);
    const std::vector<GlobalShortcutStatusDto> expected = {
        {"show_window", "ctrl-alt-s", GlobalShortcutState::active, std::nullopt},
        // double:alt got no result, so it has no entry
        {"pause_all", "ctrl-alt-p", GlobalShortcutState::in_use, "taken by another application"},
        {"pause_all", "ctrl-alt-s", GlobalShortcutState::failed, "trigger already bound to `show_window`"},
    };
    EXPECT_EQ(f.hub.published[0].global_shortcuts.entries, expected);
}

TEST(GlobalShortcutSync, UnavailableBackendShowsNoEntriesNotEvenConflicts) {
    Fixture f;
    f.hub.shell.global_shortcuts.backend = GlobalShortcutBackend::x11;
    f.hub.set("desktop.shortcuts.global", R"({"show_window":["f5"],"resume_all":["f5"]})");
    f.run();
    ASSERT_TRUE(f.report_all(GlobalShortcutBackend::unavailable, GlobalShortcutState::unsupported));
    ASSERT_EQ(f.hub.published.size(), 1u);
    EXPECT_EQ(f.hub.published[0].global_shortcuts, protocol::GlobalShortcutsStatusDto{});
}

TEST(GlobalShortcutSync, LocaleAloneAndUnchangedBindingsRegisterNothing) {
    Fixture f;
    f.hub.set("desktop.shortcuts.global", R"({"show_window":["ctrl-alt-s"]})");
    f.run();
    ASSERT_TRUE(f.report_all(GlobalShortcutBackend::mac_os, GlobalShortcutState::active));
    const std::size_t published = f.hub.published.size();

    f.hub.set("general.locale", R"("de")");
    f.run();
    EXPECT_EQ(f.registrar->requests().size(), 1u);
    EXPECT_EQ(f.hub.published.size(), published);

    // Another value with the same bindings: resolved again, nothing registered or published.
    f.hub.set("desktop.shortcuts.global", R"({"show_window":["ctrl-alt-S","bogus"]})");
    f.run();
    EXPECT_EQ(f.registrar->requests().size(), 1u);
    EXPECT_EQ(f.hub.published.size(), published);
    EXPECT_FALSE(f.controller.pending);

    // Only the conflicts change: republished at once, without a registration.
    f.hub.set("desktop.shortcuts.global", R"({"show_window":["ctrl-alt-s"],"pause_all":["ctrl-alt-s"]})");
    f.run();
    EXPECT_EQ(f.registrar->requests().size(), 1u);
    ASSERT_EQ(f.hub.published.size(), published + 1);
    ASSERT_EQ(f.hub.published.back().global_shortcuts.entries.size(), 2u);
    EXPECT_EQ(f.hub.published.back().global_shortcuts.entries[1].detail,
              std::optional<std::string>("trigger already bound to `show_window`"));
}

TEST(GlobalShortcutSync, StaleReportsAndActivationsAreIgnored) {
    Fixture f;
    f.hub.set("desktop.shortcuts.global", R"({"show_window":["f1"],"new_download":["f2"]})");
    f.run();
    const HotkeyReport first = f.registrar->report_all(GlobalShortcutBackend::mac_os, GlobalShortcutState::active);
    EXPECT_EQ(f.controller.action_for_activation(1), std::optional<std::string>("new_download"));

    f.hub.set("desktop.shortcuts.global", R"({"pause_all":["f3"]})");
    f.run();
    EXPECT_EQ(triggers_of(f.registrar->last_request()), (std::vector<std::string>{"pause_all=f3#2"}));
    EXPECT_EQ(f.controller.base_id, 2u);
    EXPECT_EQ(f.controller.next_id, 3u);
    EXPECT_FALSE(f.controller.accept_report(first));  // ids 0 and 1 belong to the older list
    EXPECT_TRUE(f.controller.pending);
    EXPECT_FALSE(f.controller.action_for_activation(0).has_value());
    EXPECT_FALSE(f.controller.action_for_activation(3).has_value());
    EXPECT_EQ(f.controller.action_for_activation(2), std::optional<std::string>("pause_all"));
    EXPECT_TRUE(f.report_all(GlobalShortcutBackend::mac_os, GlobalShortcutState::active));
    EXPECT_EQ(f.hub.published.back().global_shortcuts.entries.at(0).action, "pause_all");

    HotkeyController fresh;
    EXPECT_FALSE(fresh.accept_report({}));  // nothing registered yet
}

TEST(GlobalShortcutSync, IdsWrapAroundModulo32Bits) {
    Fixture f;
    f.controller.next_id = std::numeric_limits<std::uint32_t>::max() - 1;
    f.hub.set("desktop.shortcuts.global", R"({"show_window":["f1"],"new_download":["f2"],"open_settings":["f3"]})");
    f.run();
    const auto list = f.registrar->last_request();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, std::numeric_limits<std::uint32_t>::max() - 1);
    EXPECT_EQ(list[2].id, 0u);
    EXPECT_EQ(f.controller.next_id, 1u);
    EXPECT_EQ(f.controller.action_for_activation(0), std::optional<std::string>("open_settings"));
    ASSERT_TRUE(f.report_all(GlobalShortcutBackend::mac_os, GlobalShortcutState::active));
    EXPECT_EQ(f.hub.published.back().global_shortcuts.entries.size(), 3u);
}

TEST(GlobalShortcutSync, LabelsComeFromTheLocaleCatalog) {
    static constexpr logging::EmbeddedLocale kRows[] = {
        {"en", R"({"shortcutActionShowWindow":"Show window","shortcutActionPauseAll":"Pause all"})"},
        {"de", R"({"shortcutActionShowWindow":"Fenster zeigen"})"},
    };
    auto catalog = logging::LocaleCatalog::load(kRows);
    ASSERT_TRUE(catalog.ok());
    MapEnvironment env{{"LANG", "de_DE.UTF-8"}};

    const struct {
        const char* name;
        const char* locale;  // the value of general.locale, or nullptr
        bool localizer;
        std::vector<std::string> labels;
    } cases[] = {
        {"system locale", nullptr, true, {"Fenster zeigen", "Pause all", "shortcutActionResumeAll"}},
        {"\"system\" means the system locale", R"("system")", true, {"Fenster zeigen", "Pause all", "shortcutActionResumeAll"}},
        {"requested locale", R"("en-US")", true, {"Show window", "Pause all", "shortcutActionResumeAll"}},
        {"no localizer", R"("de")", false, {"show_window", "pause_all", "resume_all"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.localizer) f.controller.label_source = logging::texts_in_locale(*catalog, label_keys(), &env);
        if (c.locale != nullptr) f.hub.set("general.locale", c.locale);
        f.hub.set("desktop.shortcuts.global", R"({"show_window":["f1"],"pause_all":["f2"],"resume_all":["f3"]})");
        f.run();
        std::vector<std::string> labels;
        for (const auto& registration : f.registrar->last_request()) labels.push_back(registration.label);
        EXPECT_EQ(labels, c.labels);
    }
}

TEST(GlobalShortcutSync, StandInRegistrarReportsUnavailable) {
    FakeShortcutHub hub;
    hub.shell.global_shortcuts.backend = GlobalShortcutBackend::mac_os;
    hub.set("desktop.shortcuts.global", R"({"show_window":["ctrl-alt-s"]})");
    std::vector<HotkeyReport> queued;  // the shell's queue of reports
    HotkeyController controller;
    auto registrar = std::make_unique<UnavailableHotkeyRegistrar>([&](HotkeyReport r) { queued.push_back(std::move(r)); });
    auto* stand_in = registrar.get();
    controller.registrar = std::move(registrar);

    global_shortcuts::parse_setting(controller, hub);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].backend, GlobalShortcutBackend::unavailable);
    ASSERT_EQ(queued[0].results.size(), 1u);
    EXPECT_EQ(queued[0].results[0].state, GlobalShortcutState::unsupported);
    EXPECT_EQ(stand_in->requests().size(), 1u);
    ASSERT_TRUE(controller.accept_report(queued[0]));
    global_shortcuts::parse_setting(controller, hub);
    ASSERT_EQ(hub.published.size(), 1u);
    EXPECT_EQ(hub.published[0].global_shortcuts, protocol::GlobalShortcutsStatusDto{});
}

TEST(GlobalShortcutSync, BindingHelperComparesEveryMember) {
    const GlobalShortcutStatusDto a{"show_window", "f1", GlobalShortcutState::active, std::nullopt};
    GlobalShortcutStatusDto b = a;
    EXPECT_TRUE(global_shortcuts::binding_helper({a}, {b}));
    b.detail = "";
    EXPECT_FALSE(global_shortcuts::binding_helper({a}, {b}));
    b = a;
    b.state = GlobalShortcutState::in_use;
    EXPECT_FALSE(global_shortcuts::binding_helper({a}, {b}));
    b = a;
    b.trigger = "f2";
    EXPECT_FALSE(global_shortcuts::binding_helper({a}, {b}));
    EXPECT_FALSE(global_shortcuts::binding_helper({a}, {a, a}));
    EXPECT_TRUE(global_shortcuts::binding_helper({}, {}));
}

}  // namespace
}  // namespace quorvale::agent::hotkey
