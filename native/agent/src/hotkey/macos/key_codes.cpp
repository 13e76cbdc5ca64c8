// key_codes.cpp: the table of 82 key names and their Carbon virtual key codes.
// "backspace" is the Delete key (kVK_Delete), "delete" the forward delete, "insert" the Help key.
#include "hotkey/macos/key_codes.hpp"

#include <array>
#include <utility>

#include "hotkey/macos/carbon.hpp"

namespace quorvale::agent::hotkey::macos {

namespace {

// Translates a chord into the two numbers a hot-key registration takes: the key's code, found by
// name in this table, and the mask of its modifiers. The codes follow no alphabetical or numeric
// order ("5" is 0x17, "6" is 0x16), so each name needs its own entry. The array size must match
// the entries: one too many does not compile, while one too few leaves a pair with an empty name
// and code 0, which an empty key name would then match.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 82> kKeyCodes = {{
    {"a", 0x00},      {"s", 0x01},        {"d", 0x02},       {"f", 0x03},      {"h", 0x04},      {"g", 0x05},
    {"z", 0x06},      {"x", 0x07},        {"c", 0x08},       {"v", 0x09},      {"b", 0x0B},      {"q", 0x0C},
    {"w", 0x0D},      {"e", 0x0E},        {"r", 0x0F},       {"y", 0x10},      {"t", 0x11},      {"1", 0x12},
    {"2", 0x13},      {"3", 0x14},        {"4", 0x15},       {"6", 0x16},      {"5", 0x17},      {"=", 0x18},
    {"9", 0x19},      {"7", 0x1A},        {"-", 0x1B},       {"8", 0x1C},      {"0", 0x1D},      {"]", 0x1E},
    {"o", 0x1F},      {"u", 0x20},        {"[", 0x21},       {"i", 0x22},      {"p", 0x23},      {"l", 0x25},
    {"j", 0x26},      {"'", 0x27},        {"k", 0x28},       {";", 0x29},      {"\\", 0x2A},     {",", 0x2B},
    {"/", 0x2C},      {"n", 0x2D},        {"m", 0x2E},       {".", 0x2F},      {"`", 0x32},      {"enter", 0x24},
    {"tab", 0x30},    {"space", 0x31},    {"backspace", 0x33}, {"escape", 0x35}, {"delete", 0x75}, {"insert", 0x72},
    {"home", 0x73},   {"end", 0x77},      {"pageup", 0x74},  {"pagedown", 0x79}, {"left", 0x7B},   {"right", 0x7C},
    {"down", 0x7D},   {"up", 0x7E},       {"f1", 0x7A},      {"f2", 0x78},     {"f3", 0x63},     {"f4", 0x76},
    {"f5", 0x60},     {"f6", 0x61},       {"f7", 0x62},      {"f8", 0x64},     {"f9", 0x65},     {"f10", 0x6D},
    {"f11", 0x67},    {"f12", 0x6F},      {"f13", 0x69},     {"f14", 0x6B},    {"f15", 0x71},    {"f16", 0x6A},
    {"f17", 0x40},    {"f18", 0x4F},      {"f19", 0x50},     {"f20", 0x5A},
}};

}  // namespace

// Compares whole names one by one. Code 0 is a real key ("a"), so callers must test whether the
// optional holds a value, not whether the code is nonzero.
std::optional<std::uint32_t> key_code(std::string_view name) {
    for (const auto& [key, code] : kKeyCodes) {
        if (key == name) return code;
    }
    return std::nullopt;
}

// Each modifier has its own bit, so they combine freely: ctrl with shift gives 0x1000 | 0x0200 =
// 0x1200, and a chord without modifiers gives 0.
std::uint32_t modifier_mask(const protocol::ShortcutTrigger& chord) {
    std::uint32_t mask = 0;
    if (chord.ctrl) mask |= kControlKey;
    if (chord.alt) mask |= kOptionKey;
    if (chord.shift) mask |= kShiftKey;
    if (chord.super) mask |= kCmdKey;
    return mask;
}

}  // namespace quorvale::agent::hotkey::macos
