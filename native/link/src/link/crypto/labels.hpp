// labels.hpp: the fixed ASCII labels, salts and key-derivation texts of pairing and of the sealed
// requests that follow it, version 1.
// Every device that is to pair must hold these bytes exactly; changing one breaks pairing with
// every device that kept the old value, so a change means a new version of this header.
#pragma once

#include <string_view>

namespace quorvale::link::crypto::labels {

inline namespace v1 {

inline constexpr std::string_view kCommitment = "quorvale-link-commit-v1";
inline constexpr std::string_view kHello = "quorvale-link-hello-v1";
inline constexpr std::string_view kControl = "quorvale-link-control-v1";
inline constexpr std::string_view kResponderInfo = "quorvale-link-resp-info-v1";
inline constexpr std::string_view kSession = "quorvale-link-session-v1";
inline constexpr std::string_view kResponder = "quorvale-link-resp-v1";
inline constexpr std::string_view kCodeSalt = "quorvale-link-sas-v1";
inline constexpr std::string_view kKeySalt = "quorvale-link-key-salt-v1";
inline constexpr std::string_view kKeyInfo = "quorvale-link-key-v1";

// The transcripts' layouts depend on these lengths.
static_assert(kCommitment.size() == 23);
static_assert(kHello.size() == 22);
static_assert(kControl.size() == 24);
static_assert(kResponderInfo.size() == 26);
static_assert(kSession.size() == 24);
static_assert(kResponder.size() == 21);
static_assert(kCodeSalt.size() == 20);
static_assert(kKeySalt.size() == 25);
static_assert(kKeyInfo.size() == 20);

// Sealed requests between linked devices and the control credential.
inline constexpr std::string_view kRequestTag = "qvl-link-v2";
inline constexpr std::string_view kRequestAad = "qvl-link-req-v2";
inline constexpr std::string_view kReplyAad = "qvl-link-resp-v2";
inline constexpr std::string_view kBodyKeySalt = "quorvale-link-body-salt-v2";
inline constexpr std::string_view kBodyKeyInfo = "quorvale-link-body-v2";
inline constexpr std::string_view kControlMac = "quorvale-link-ctl-mac-1";

static_assert(kRequestTag.size() == 11);
static_assert(kRequestAad.size() == 15);
static_assert(kReplyAad.size() == 16);
static_assert(kBodyKeySalt.size() == 26);
static_assert(kBodyKeyInfo.size() == 21);
static_assert(kControlMac.size() == 23);

}  // namespace v1

}  // namespace quorvale::link::crypto::labels
