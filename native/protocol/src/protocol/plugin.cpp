// plugin.cpp: the plugin records' routines, instantiated here from their member tables.
#include "protocol/plugin.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

// Instantiates the plugin records' JSON routines and appends plugin lists to an array whose
// brackets the caller writes.
QUORVALE_JSON_CODEC_IMPL(SettingOptionDto)
QUORVALE_JSON_CODEC_IMPL(SettingFieldDto)
QUORVALE_JSON_CODEC_IMPL(PluginDesktopEntryDto)
QUORVALE_JSON_CODEC_IMPL(PluginViewDeclDto)
QUORVALE_JSON_CODEC_IMPL(PluginCommandDeclDto)
QUORVALE_JSON_CODEC_IMPL(PluginPageScriptDeclDto)
QUORVALE_JSON_CODEC_IMPL(PluginContributionsDto)
QUORVALE_JSON_CODEC_IMPL(PluginDto)
QUORVALE_JSON_CODEC_IMPL(MarketEntryDto)

void PluginDto::write_json_items(std::string& out, const std::vector<PluginDto>& list) {
    for (const auto& plugin : list) {
        // The last character written tells the state, so a second call continues the array: "["
        // takes no comma, "}" does.
        if (!out.empty() && out.back() != '[') out.push_back(',');
        plugin.write_json(out);
    }
}

}  // namespace quorvale::protocol
