// agent_state.cpp: the codecs of agent-state.json and the switch of the synced account.
// The nesting budget is checked over the whole text, skipped members included, before any member is read.
#include "state/agent_state.hpp"

#include <utility>

#include "protocol/codec.hpp"

namespace quorvale::agent::state {

QUORVALE_JSON_CODEC_IMPL(CloudCredentials)
QUORVALE_JSON_CODEC_IMPL(PersistedSyncEntry)
QUORVALE_JSON_CODEC_IMPL(AccountSyncData)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyPrefs)

namespace {

// The first array or object that would use the last unit of the budget, or nothing.
std::optional<std::uint32_t> too_deep(const protocol::Tape& tape, std::size_t budget) {
    std::size_t depth = 0;
    for (std::uint32_t i = 0; i < tape.tokens.size(); ++i) {
        const protocol::Token& token = tape.tokens[i];
        if (token.is_begin()) {
            if (++depth >= budget) return i;
        } else if (token.is_end()) {
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<AgentState, protocol::ReadError> AgentState::from_json(std::string_view text, std::size_t nesting_budget) {
    const protocol::Tape tape = protocol::json_text::text_tape(text);
    if (tape.tokens.empty()) return Err(*tape.syntax_error);
    if (const auto at = too_deep(tape, nesting_budget)) {
        return Err(protocol::json_text::locate(text, *at, protocol::json_text::Anchor::peek, "recursion limit exceeded"));
    }
    protocol::ReadContext ctx(protocol::ReadMode::text, text, &tape);
    AgentState out;
    if (!protocol::Codec<AgentState>::read(protocol::TapeNode{&tape, 0}, out, ctx)) return Err(ctx.take_error());
    if (tape.syntax_error) return Err(*tape.syntax_error);
    return out;
}

std::string AgentState::write_json() const {
    std::string out;
    out.reserve(1024);
    write_json(out);
    return out;
}

void AgentState::write_json(std::string& out) const { protocol::write_json(out, *this); }

bool AgentState::switch_sync_account(const std::optional<std::string>& account) {
    if (account == account_uid) return false;

    const std::optional<std::string> previous = std::exchange(account_uid, std::nullopt);
    AccountSyncData next;
    if (previous) {
        sync_stash.insert_or_assign(*previous, AccountSyncData{sync.revision, std::move(sync_entries), sync_pulled});
    } else {
        // Entries made while no account was signed in are adopted by the first account without data.
        next.entries = std::move(sync_entries);
    }
    if (account) {
        if (auto stored = sync_stash.find(*account); stored != sync_stash.end()) {
            next = std::move(stored->second);
            sync_stash.erase(stored);
        }
    }
    // The new account's record leaves the stash before the stash is trimmed, so signing in to the
    // account with the smallest id never discards the very data about to be restored; and the
    // account just stashed is never the one dropped, or its unpushed edits would be lost.
    while (sync_stash.size() > kSyncStashLimit) {
        auto oldest = sync_stash.begin();
        if (previous && oldest->first == *previous) ++oldest;
        sync_stash.erase(oldest);
    }

    sync.revision = next.revision;
    sync_entries = std::move(next.entries);
    sync_pulled = next.pulled;
    account_uid = account;

    remote_tasks.clear();
    remote_bindings.clear();
    refresh_dirty_keys();

    sync.connected = false;
    sync.halted = false;
    sync.last_error.reset();
    sync.last_error_reason.reset();
    sync.last_synced_at_unix_ms.reset();
    return true;
}

void AgentState::refresh_dirty_keys() {
    sync.dirty_keys.clear();
    for (const auto& [key, entry] : sync_entries) {
        if (entry.dirty) sync.dirty_keys.push_back(key);
    }
}

}  // namespace quorvale::agent::state
