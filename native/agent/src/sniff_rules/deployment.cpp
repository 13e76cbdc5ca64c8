// deployment.cpp: where the published rule documents come from and the public keys they are signed
// with. The private halves of these keys are kept by whoever signs the published documents and are
// not part of the source tree.
//
// Builds with test hooks (every build type but Release) also know the test key pairs: when
// QUORVALE_TEST_SNIFF_RULE_SOURCES names base URLs, those sources are used with the test keyring,
// so whole-process tests can serve signed documents from a local server. A Release build has no
// such switch: its sources and keyring cannot be replaced from outside.
#include "sniff_rules/service.hpp"

#include <sstream>

namespace quorvale::agent::sniff_rules {

namespace {

// The rules repository's dist/ folder on the main branch: raw files first, the CDN mirror second.
constexpr std::string_view kRawSource = "https://raw.githubusercontent.com/quorvale/sniff-rules/main/dist/";
constexpr std::string_view kCdnSource = "https://cdn.jsdelivr.net/gh/quorvale/sniff-rules@main/dist/";

constexpr std::array<std::uint8_t, 32> kReleaseKey{
    0xb2, 0x7a, 0x48, 0x6a, 0x48, 0xa6, 0xc8, 0x75, 0x0a, 0xa9, 0xcb, 0x98, 0x08, 0x6d, 0x37, 0x50,
    0x6c, 0xa4, 0x47, 0xf1, 0xc2, 0x67, 0x17, 0x60, 0x16, 0xff, 0x53, 0x57, 0x81, 0xc8, 0x8c, 0x01};
constexpr std::array<std::uint8_t, 32> kRevocationKey{
    0x9d, 0xab, 0x91, 0x2e, 0x0e, 0x9b, 0x44, 0x74, 0x77, 0xbb, 0x55, 0x08, 0x28, 0x10, 0x72, 0x2c,
    0xec, 0x4d, 0x1e, 0x5f, 0x39, 0xe6, 0x4d, 0xaf, 0x44, 0x66, 0xd7, 0x50, 0xae, 0xa0, 0x27, 0x2d};

#ifdef QUORVALE_TEST_HOOKS
// Public halves of the test key pairs, whose private halves live with the tests.
constexpr std::array<std::uint8_t, 32> kTestReleaseKey{
    0x44, 0x26, 0x92, 0x9c, 0x41, 0xca, 0xe5, 0xa0, 0xd3, 0x12, 0x84, 0xc9, 0xd8, 0xfa, 0x12, 0x97,
    0x2e, 0xd6, 0xf0, 0x0d, 0x38, 0x59, 0x54, 0x87, 0xab, 0x4c, 0x27, 0xfe, 0xd9, 0xfa, 0x99, 0x41};
constexpr std::array<std::uint8_t, 32> kTestRevocationKey{
    0x7b, 0xd5, 0x99, 0x40, 0xca, 0xd2, 0x3d, 0xf0, 0x1f, 0x07, 0xb7, 0xe4, 0xc8, 0x01, 0xc0, 0x9f,
    0x98, 0x0a, 0x09, 0xd1, 0x79, 0x11, 0x89, 0x76, 0xdf, 0x7d, 0xd5, 0x90, 0xa7, 0xf5, 0xb9, 0x7a};
#endif

RuleKeyring keyring_of(const std::array<std::uint8_t, 32>& release, const std::array<std::uint8_t, 32>& revocation) {
    return RuleKeyring{.pack_keys = {RuleKey{"release-2026-1", release}},
                       .revocation_keys = {RuleKey{"revocation-2026-1", revocation}}};
}

}  // namespace

RuleKeyring builtin_keyring() { return keyring_of(kReleaseKey, kRevocationKey); }

RuleDeployment rule_deployment([[maybe_unused]] const Environment& env) {
#ifdef QUORVALE_TEST_HOOKS
    if (auto listed = env.get("QUORVALE_TEST_SNIFF_RULE_SOURCES"); listed && !listed->empty()) {
        RuleDeployment test{.keyring = keyring_of(kTestReleaseKey, kTestRevocationKey)};
        std::istringstream words(*listed);
        for (std::string base; words >> base;) test.sources.push_back(base);
        return test;
    }
#endif
    return RuleDeployment{.sources = {std::string(kRawSource), std::string(kCdnSource)}, .keyring = builtin_keyring()};
}

}  // namespace quorvale::agent::sniff_rules
