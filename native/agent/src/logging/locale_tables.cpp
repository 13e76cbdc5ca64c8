// locale_tables.cpp: the agent's built-in text tables: English, Simplified Chinese and Traditional Chinese.
// Only the texts the agent itself shows (tray, notifications, power-off countdown, shortcut names) live here;
// keys missing from "zh-tw" fall back to English on purpose (its table has no "trayRestart").
#include "logging/locale.hpp"

namespace quorvale::agent::logging {

namespace {

// The tables name the RSS count "{n}"; the built-in English fallback text names it "{count}".
constexpr std::string_view kEnglish = R"json({
  "languageNativeName": "English",
  "trayShowWindow": "Show Window",
  "settings": "Settings",
  "pauseAll": "Pause All",
  "resumeAll": "Resume All",
  "trayRestart": "Restart",
  "trayExit": "Exit",
  "trayCancelShutdown": "Cancel Shutdown After Downloads",
  "shutdownCountdown": "Shutting down in {time}",
  "downloadCompleted": "Download Complete",
  "batchDownloadCompleted": "{count} Downloads Complete",
  "andMoreFiles": "and {count} more",
  "openFile": "Open File",
  "openFolder": "Open Folder",
  "rssAutoDownloadedToast": "RSS added {n} download(s)",
  "torrentFileAssociation": "Associate .torrent Files",
  "magnetLinkAssociation": "Take Over Magnet Links",
  "ed2kLinkAssociation": "Associate ed2k Links",
  "associationOffIgnored": "This association is turned off in Settings, so Quorvale did not add a download.",
  "doctorTestNotificationTitle": "Quorvale test notification",
  "doctorTestNotificationBody": "If you can see this, download notifications work.",
  "shortcutActionShowWindow": "Show Window",
  "shortcutActionNewDownload": "New Download",
  "shortcutActionOpenSettings": "Open Settings",
  "shortcutActionPauseAll": "Pause All",
  "shortcutActionResumeAll": "Resume All"
})json";

// Same keys in the same order as kEnglish. Placeholders keep their exact spelling, since the value
// is put in by name, but they may move within the sentence: "{time} 后关机" starts with the time
// where English ends with it. The raw string runs up to its closing json delimiter, so the quotes
// inside need no escaping. The last entry has no comma because JSON allows none there.
constexpr std::string_view kSimplifiedChinese = R"json({
  "languageNativeName": "简体中文",
  "trayShowWindow": "显示主窗口",
  "settings": "设置",
  "pauseAll": "全部暂停",
  "resumeAll": "全部恢复",
  "trayRestart": "重启",
  "trayExit": "退出",
  "trayCancelShutdown": "取消完成后关机",
  "shutdownCountdown": "{time} 后关机",
  "downloadCompleted": "下载完成",
  "batchDownloadCompleted": "{count} 个下载已完成",
  "andMoreFiles": "等 {count} 个文件",
  "openFile": "打开文件",
  "openFolder": "打开文件夹",
  "rssAutoDownloadedToast": "RSS 已添加 {n} 个下载",
  "torrentFileAssociation": "关联 .torrent 文件",
  "magnetLinkAssociation": "接管磁力链接",
  "ed2kLinkAssociation": "关联 ed2k 链接",
  "associationOffIgnored": "此关联已在设置中关闭，因此 Quorvale 没有添加下载。",
  "doctorTestNotificationTitle": "Quorvale 测试通知",
  "doctorTestNotificationBody": "如果你能看到这条通知，说明下载通知工作正常。",
  "shortcutActionShowWindow": "显示主窗口",
  "shortcutActionNewDownload": "新建下载",
  "shortcutActionOpenSettings": "打开设置",
  "shortcutActionPauseAll": "全部暂停",
  "shortcutActionResumeAll": "全部恢复"
})json";

// Worded on its own, not converted from the simplified table character by character: trayExit is
// "結束" here and "退出" there, and a file is "檔案" against "文件". A change to one Chinese table
// therefore has to be carried into the other by hand.
constexpr std::string_view kTraditionalChinese = R"json({
  "languageNativeName": "繁體中文",
  "trayShowWindow": "顯示主視窗",
  "settings": "設定",
  "pauseAll": "全部暫停",
  "resumeAll": "全部恢復",
  "trayExit": "結束",
  "trayCancelShutdown": "取消完成後關機",
  "shutdownCountdown": "{time} 後關機",
  "downloadCompleted": "下載完成",
  "batchDownloadCompleted": "{count} 個下載已完成",
  "andMoreFiles": "及其他 {count} 個檔案",
  "openFile": "開啟檔案",
  "openFolder": "開啟資料夾",
  "rssAutoDownloadedToast": "RSS 已新增 {n} 個下載",
  "torrentFileAssociation": "關聯 .torrent 檔案",
  "magnetLinkAssociation": "接管磁力連結",
  "ed2kLinkAssociation": "關聯 ed2k 連結",
  "associationOffIgnored": "此關聯已在設定中關閉，因此 Quorvale 未新增下載。",
  "doctorTestNotificationTitle": "Quorvale 測試通知",
  "doctorTestNotificationBody": "如果您能看到此通知，表示下載通知運作正常。",
  "shortcutActionShowWindow": "顯示主視窗",
  "shortcutActionNewDownload": "新增下載",
  "shortcutActionOpenSettings": "開啟設定",
  "shortcutActionPauseAll": "全部暫停",
  "shortcutActionResumeAll": "全部恢復"
})json";

// The tables have internal linkage, so this list is their only way out of the file: a new table
// stays unused until it has a row here. Each row ties a lower-case locale tag to JSON text that is
// still unparsed.
constexpr EmbeddedLocale kEmbedded[] = {
    {"en", kEnglish},
    {"zh", kSimplifiedChinese},
    {"zh-tw", kTraditionalChinese},
};

}  // namespace

// Hands out a view of the static array, with nothing copied or parsed, so the span stays valid for
// the whole run. Its length comes from the array, so another row needs no change here. A JSON
// mistake in a table still compiles and can only show once the text is parsed.
std::span<const EmbeddedLocale> embedded_locales() { return kEmbedded; }

}  // namespace quorvale::agent::logging
