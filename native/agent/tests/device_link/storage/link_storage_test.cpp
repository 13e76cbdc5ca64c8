// The link store over the agent state: the stored peer record, the identity seed, and each
// operation's effect on memory and on the state file, including a failed write.
#include "device_link/storage/link_storage.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "../../test_runtime.hpp"

namespace quorvale::agent::device_link::storage {
namespace {

using agent::testing::eventually;
using agent::testing::make_runtime;

// Repeats one byte through all 32, so tests can tell two keys apart by the value they were filled
// with.
link::crypto::Bytes32 filled(std::uint8_t value) {
    link::crypto::Bytes32 bytes{};
    bytes.fill(value);
    return bytes;
}

// Leaves the candidates and the optional members unset, so a test that adds one sees only its own
// change. Two peers made with different fingerprints share both keys and a paired_at of 5. The
// secret is filled with 2 and the public key with 1, so mixing them up would show.
link::LinkedPeer sample_peer(std::string fingerprint, std::int64_t last_seen = 10) {
    link::LinkedPeer peer;
    peer.fingerprint = std::move(fingerprint);
    peer.identity_pub = filled(1);
    peer.name = "Laptop";
    peer.link_secret = link::crypto::Secret32(filled(2));
    peer.paired_at = 5;
    peer.last_seen_at = last_seen;
    return peer;
}

// Boost.JSON iterates an object in insertion order, so this list pins the order in which members
// were written. Object equality ignores that order, which is why order is checked through this
// helper.
std::vector<std::string> keys_of(const json::object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    return keys;
}

// A stored entry as a test writes it by hand: readable unless a member is changed.
json::object stored_entry(std::string fingerprint, std::int64_t last_seen) {
    // Built with the production encoder, so an edited entry differs from a readable one only in
    // what the test changed. With no candidates in the sample, its candidatesJson is the text
    // "[]".
    return peer_to_value(sample_peer(std::move(fingerprint), last_seen));
}

TEST(StoredPeerRecord, WritesItsMembersInOrderAndOnlyWhatIsPresent) {
    link::LinkedPeer bare = sample_peer("fp-a");
    // The quote inside the second address shows that the candidate text is properly escaped.
    // candidatesJson is a string that itself holds JSON, so the address r"1 appears in it as r\"1.
    bare.candidates = {{protocol::LinkRouteKind::direct, "10.0.0.2:17800"}, {protocol::LinkRouteKind::relay, "r\"1"}};
    const json::object written = peer_to_value(bare);
    EXPECT_EQ(keys_of(written), (std::vector<std::string>{"fingerprint", "identityPubB64", "name", "platform", "linkSecretB64",
                                                          "candidatesJson", "pairedAt", "lastSeenAt"}));
    // platform is the exception among the optional members: it is written even when unset, as an
    // empty string.
    EXPECT_EQ(written.at("platform"), "");
    EXPECT_EQ(written.at("candidatesJson"),
              R"([{"kind":"Direct","address":"10.0.0.2:17800"},{"kind":"Relay","address":"r\"1"}])");
    // 32 bytes make ten groups of three and two bytes over, so base64 gives 11 groups of four
    // characters: 44 with padding.
    EXPECT_EQ(written.at("linkSecretB64").as_string().size(), 44u);

    link::LinkedPeer full = bare;
    full.platform = "linux";
    full.default_save_dir = "/d";
    full.path_style = "posix";
    full.app_version = "1.2";
    full.cloud_device_id = "c";
    full.custom_name = "Mine";
    // The three flags are written only when true. They were false in the bare record, where their
    // names do not appear.
    full.revoked = full.grants_control = full.controllable = true;
    EXPECT_EQ(keys_of(peer_to_value(full)),
              (std::vector<std::string>{"fingerprint", "identityPubB64", "name", "platform", "linkSecretB64", "candidatesJson",
                                        "pairedAt", "lastSeenAt", "defaultSaveDir", "pathStyle", "appVersion", "cloudDeviceId",
                                        "customName", "revoked", "grantsControl", "controllable"}));
    auto back = peer_from_value(peer_to_value(full));
    ASSERT_TRUE(back);
    // The two records are compared through their encoded form, so a member lost in reading shows
    // up as a missing or different value.
    EXPECT_EQ(peer_to_value(*back), peer_to_value(full));
}

// Each row changes one member of a fresh entry, so the outcome is down to that change alone. A
// missing or malformed fingerprint, identity key or secret makes the entry unreadable, while a
// wrong type in name or candidatesJson is tolerated.
TEST(StoredPeerRecord, RequiredMembersDecideReadability) {
    struct Case {
        const char* what;
        std::function<void(json::object&)> edit;
        bool readable;
    };
    // The identity key has to be strict base64 but not of full length: the text that decodes to 5
    // bytes is accepted, and the same text after a blank is refused. The identity seed is read
    // more leniently, with blanks around it allowed.
    const std::vector<Case> cases = {
        {"as written", [](json::object&) {}, true},
        {"fingerprint missing", [](json::object& o) { o.erase("fingerprint"); }, false},
        {"fingerprint a number", [](json::object& o) { o["fingerprint"] = 5; }, false},
        {"identity key not base64", [](json::object& o) { o["identityPubB64"] = "***"; }, false},
        {"identity key of 5 bytes", [](json::object& o) { o["identityPubB64"] = "AQIDBAU="; }, true},
        {"identity key with blanks", [](json::object& o) { o["identityPubB64"] = " AQIDBAU="; }, false},
        {"secret empty", [](json::object& o) { o["linkSecretB64"] = ""; }, false},
        {"secret missing", [](json::object& o) { o.erase("linkSecretB64"); }, false},
        {"name a number", [](json::object& o) { o["name"] = 3; }, true},
        {"candidates a number", [](json::object& o) { o["candidatesJson"] = 3; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The entry is rebuilt for every row, because the edit changes it in place and would
        // otherwise carry over into the next case.
        json::object entry = stored_entry("fp", 1);
        c.edit(entry);
        EXPECT_EQ(peer_from_value(entry).has_value(), c.readable);
    }
    // A stored value that is not an object gives no peer rather than an error, whatever it
    // contains.
    EXPECT_FALSE(peer_from_value(json::value("fp")));
    EXPECT_FALSE(peer_from_value(json::value(json::array{})));
}

// A bad optional member falls back to its default and does not cost the whole record. The first
// reading covers the fallbacks and the second covers values at the edge of what is accepted.
TEST(StoredPeerRecord, OptionalMembersFollowTheirReadingRules) {
    json::object entry = stored_entry("fp", 1);
    // The path style is matched by exact case: "Windows" is dropped here, and "windows" is kept in
    // the second reading.
    entry["pathStyle"] = "Windows";
    // A time must be an integer. 1.5 is not rounded but read as 0, the same as a missing time.
    entry["pairedAt"] = 1.5;
    entry.erase("lastSeenAt");
    // Empty text counts as absent for platform and customName, so both come back as nullopt.
    entry["platform"] = "";
    entry["customName"] = "";
    // Only a JSON boolean sets a flag. The text "yes" leaves revoked false, and a false flag is
    // then left out when the record is written again.
    entry["revoked"] = "yes";
    entry["grantsControl"] = true;
    auto peer = peer_from_value(entry);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->path_style, std::nullopt);
    EXPECT_EQ(peer->paired_at, 0);
    EXPECT_EQ(peer->last_seen_at, 0);
    EXPECT_EQ(peer->platform, std::nullopt);
    EXPECT_EQ(peer->custom_name, std::nullopt);
    EXPECT_FALSE(peer->revoked);
    EXPECT_TRUE(peer->grants_control);
    EXPECT_EQ(peer_to_value(*peer).at("platform"), "") << "written back with an empty platform";
    EXPECT_FALSE(peer_to_value(*peer).contains("revoked"));

    // The same entry is edited further, so the earlier changes still apply. A negative time is a
    // valid integer and passes through unchanged.
    entry["lastSeenAt"] = -7;
    entry["pathStyle"] = "windows";
    // 2^63 is 9223372036854775808, one more than a signed 64-bit integer can hold. It is read as 0
    // instead of wrapping round to a negative time.
    entry["pairedAt"] = json::value(std::uint64_t{1} << 63);
    peer = peer_from_value(entry);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->last_seen_at, -7);
    EXPECT_EQ(peer->path_style, "windows");
    EXPECT_EQ(peer->paired_at, 0) << "beyond the signed 64-bit range";
}

TEST(StoredPeerRecord, CandidateListIsAllOrNothing) {
    using K = protocol::LinkRouteKind;
    // An empty expected list stands both for a list that is really empty and for text that was
    // refused, since the function returns the same result for the two.
    struct Case {
        std::string text;
        std::vector<protocol::PeerCandidate> expected;
    };
    // One bad element discards the good ones beside it: the valid "a:1" is lost because the next
    // kind is "direct" in lower case. An element may be an object, with its members in either
    // order and unknown ones ignored, or a two-item array of kind and address. A repeated kind, a
    // missing or non-text address, an outer value that is not an array, and text after the closing
    // bracket each give an empty list.
    const std::vector<Case> cases = {
        {"[]", {}},
        {R"( [{"kind":"Direct","address":"a:1"}] )", {{K::direct, "a:1"}}},
        {R"([["Relay","r.example"]])", {{K::relay, "r.example"}}},
        {R"([{"address":"x","kind":"Iroh","extra":1}])", {{K::overlay, "x"}}},
        {R"([{"kind":"Direct","address":"a:1"},{"kind":"direct","address":"b"}])", {}},
        {R"([{"kind":"Direct","address":"a","kind":"Relay"}])", {}},
        {R"([{"kind":"Direct"}])", {}},
        {R"([["Relay"]])", {}},
        {R"([{"kind":"Direct","address":5}])", {}},
        {R"({"kind":"Direct","address":"a"})", {}},
        {R"([] x)", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(candidates_of_text(c.text), c.expected);
    }
}

TEST(StoredPeerRecord, DecodeLeavesOutUnreadableAndSortsNewestFirstStably) {
    // With a last_seen of 100 this entry would come first if it were kept, so its absence from the
    // result cannot be an accident of sorting.
    json::object unreadable = stored_entry("bad", 100);
    unreadable["linkSecretB64"] = "";
    const std::vector<json::value> stored = {stored_entry("a", 5), json::value(42), stored_entry("b", 9), unreadable,
                                             stored_entry("c", 5)};
    std::vector<std::string> order;
    for (const auto& peer : decode_peers(stored)) order.push_back(peer.fingerprint);
    // b was seen at 9 and comes first. a and c are both at 5 and keep their stored order, which is
    // what makes the sort stable.
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
}

// ---- The operations over a real agent state store ----

class LinkStoreTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so temp_ exists before dir_ takes
    // its path, and dir_ before store_ uses it. The writer given to the link store captures this,
    // so that link store must not be used after the fixture is gone.
    LinkStoreTest()
        : dir_(std::make_shared<state::DataDirectory>(temp_.path())), store_(state::AgentState{}, dir_) {
        link_store_ = std::make_shared<AgentLinkStore>(
            store_, [this](const state::AgentState& state) -> net::awaitable<Result<void, state::AgentStateError>> {
                // Counted before the failure switch is looked at, so writes_ holds attempts and
                // not successes. A count of 0 therefore means that the store never tried to write.
                ++writes_;
                if (fail_.load()) {
                    // Returns before the real persist call, so a simulated failure leaves the
                    // state file untouched and tests only whether the memory is restored.
                    co_return Err(state::AgentStateError(state::AgentStateErrc::Io, {"disk full"}));
                }
                co_return co_await store_.persist_snapshot(state);
            });
    }

    // Drives a coroutine on the fixture's runtime and hands back its result, so the test body
    // reads as ordinary sequential code.
    template <typename T>
    T run(net::awaitable<T> body) {
        return agent::testing::run(*rt_, std::move(body));
    }

    // Changes the memory under the store's lock without persisting, so it neither counts as a
    // write nor creates the state file. Tests rely on this when they expect writes_ to be 0 or the
    // file to be absent.
    void set_stored(std::vector<json::value> stored) {
        // The store and the list go in as parameters because a coroutine keeps its parameters in
        // its own frame. Captures would stay in the closure object, which lasts only until the end
        // of the full expression.
        run([](state::AgentStateStore store, std::vector<json::value> list) -> net::awaitable<bool> {
            auto locked = co_await store.lock();
            locked->linked_devices = std::move(list);
            co_return true;
        }(store_, std::move(stored)));
    }
    void set_identity(std::optional<json::value> identity) {
        run([](state::AgentStateStore store, std::optional<json::value> value) -> net::awaitable<bool> {
            auto locked = co_await store.lock();
            locked->link_identity = std::move(value);
            co_return true;
        }(store_, std::move(identity)));
    }
    // Returns a copy taken under the lock, so a snapshot held by a test does not change when a
    // later operation edits the state.
    state::AgentState memory() {
        return run([](state::AgentStateStore store) -> net::awaitable<state::AgentState> {
            auto locked = co_await store.lock();
            co_return *locked;
        }(store_));
    }
    // Parses the state file as it is on disk, independently of the memory. Parsing throws on
    // malformed text, so the tests call it only after a write that succeeded.
    json::object file() {
        return json::parse(test_files::read_file(temp_.path() / "agent-state.json")).as_object();
    }
    // An entry without a text fingerprint is listed as "?" instead of being skipped, so positions
    // here match positions in linked_devices.
    std::vector<std::string> fingerprints_in_memory() {
        std::vector<std::string> out;
        for (const auto& entry : memory().linked_devices) {
            const auto* fp = entry.is_object() ? entry.as_object().if_contains("fingerprint") : nullptr;
            out.push_back(fp && fp->is_string() ? std::string(fp->as_string()) : "?");
        }
        return out;
    }

    // Declared first and therefore destroyed last: the folder outlives the state store, the link
    // store and the runtime, which are all torn down before it.
    test_files::TempDir temp_;
    state::DataDirectoryRef dir_;
    state::AgentStateStore store_;
    // Atomic, like fail_, because the writer coroutine touches it while running on the runtime and
    // the test body reads it from outside.
    std::atomic<int> writes_{0};
    std::atomic<bool> fail_{false};
    std::shared_ptr<AgentLinkStore> link_store_;
    std::unique_ptr<async::Runtime> rt_ = make_runtime();
};

constexpr const char* kSeedB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST_F(LinkStoreTest, LoadIdentitySeedReadsTheAcceptedFormsAndChangesNothing) {
    // No stored seed is a success holding nullopt. That keeps it distinct from a seed that is
    // present but cannot be read, which is an error.
    set_identity(std::nullopt);
    EXPECT_EQ(run(link_store_->load_identity_seed()).value(), std::nullopt);
    // Blanks before the text and a newline after it are ignored. Checking the last of the 32 bytes
    // shows that the seed was taken to its end.
    set_identity(json::value(std::string("  ") + kSeedB64 + "\n"));
    auto loaded = run(link_store_->load_identity_seed());
    ASSERT_TRUE(loaded.ok() && loaded.value());
    EXPECT_EQ(loaded.value()->bytes()[31], 31);
    set_identity(json::value(json::object{{"secretB64", 7}}));
    auto bad = run(link_store_->load_identity_seed());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), "link store error: the stored link identity seed is present but unreadable");
    // The unreadable value stays as it was, and no write was attempted, so loading neither repairs
    // nor clears a stored seed.
    EXPECT_EQ(memory().link_identity, json::value(json::object{{"secretB64", 7}}));
    EXPECT_EQ(writes_.load(), 0);
}

TEST_F(LinkStoreTest, SaveIdentitySeedWritesTheBase64TextOrPutsTheOldValueBack) {
    // The earlier value is an object and not plain text, so the rollback has to restore the old
    // JSON value itself and not a re-encoded seed.
    const json::value earlier = json::object{{"secretB64", kSeedB64}};
    set_identity(earlier);
    fail_ = true;
    auto failed = run(link_store_->save_identity_seed(link::crypto::Secret32(filled(9))));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "link store error: agent state I/O failed: disk full");
    EXPECT_EQ(memory().link_identity, earlier);

    fail_ = false;
    ASSERT_TRUE(run(link_store_->save_identity_seed(link::crypto::Secret32(filled(9)))).ok());
    // After a successful save the object form is gone and the file holds the plain base64 text.
    // For 32 bytes that is 44 characters ending in one padding sign.
    const json::value written = file().at("linkIdentity");
    ASSERT_TRUE(written.is_string());
    EXPECT_EQ(written.as_string().size(), 44u);
    EXPECT_TRUE(written.as_string().ends_with("="));
}

TEST_F(LinkStoreTest, SavePeerMergesInPlaceAppendsNewOnesAndRollsBackAFailedWrite) {
    // customName is absent from the new record, appVersion is in both, and unknownMember is known
    // to neither. Together they show what is merged, what is overwritten and what is dropped.
    json::object first = stored_entry("fp-1", 1);
    first["customName"] = "Kitchen";
    first["appVersion"] = "0.9";
    first["unknownMember"] = true;
    set_stored({first, stored_entry("fp-2", 2)});

    link::LinkedPeer again = sample_peer("fp-1", 50);
    again.app_version = "1.0";
    ASSERT_TRUE(run(link_store_->save_peer(again)).ok());
    // Fingerprints are compared exactly, so "FP-1" does not match "fp-1" and is appended as a
    // third entry, while the first save replaced its match at index 0.
    ASSERT_TRUE(run(link_store_->save_peer(sample_peer("FP-1"))).ok());
    EXPECT_EQ(fingerprints_in_memory(), (std::vector<std::string>{"fp-1", "fp-2", "FP-1"}));
    const json::object stored = memory().linked_devices[0].as_object();
    EXPECT_EQ(stored.at("customName"), "Kitchen") << "kept from the stored record";
    EXPECT_EQ(stored.at("appVersion"), "1.0") << "the new record's own value wins";
    EXPECT_EQ(stored.at("lastSeenAt"), 50);
    EXPECT_FALSE(stored.contains("unknownMember")) << "the whole object is replaced";
    EXPECT_EQ(file().at("linkedDevices").as_array().size(), 3u);

    const auto before = memory().linked_devices;
    fail_ = true;
    auto failed = run(link_store_->save_peer(sample_peer("fp-3")));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "link store error: agent state I/O failed: disk full");
    // The failed save had a new fingerprint, so undoing it means taking the appended entry off
    // again. The whole list is compared, which also catches a change to another entry.
    EXPECT_EQ(memory().linked_devices, before);
    EXPECT_EQ(run(link_store_->list_peers()).value().size(), 3u);
}

// The match is found by fingerprint even though the rest of the entry does not decode. With no
// readable record to merge from, the old customName is lost. The entry is still replaced at its
// place, so the list stays at two, and the non-object before it is passed over and kept.
TEST_F(LinkStoreTest, SavePeerReplacesAnUnreadableMatchWithoutMerging) {
    json::object broken = stored_entry("fp", 1);
    broken["linkSecretB64"] = "";
    broken["customName"] = "Old";
    set_stored({json::value("not an object"), broken});
    ASSERT_TRUE(run(link_store_->save_peer(sample_peer("fp"))).ok());
    const auto stored = memory().linked_devices;
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], json::value("not an object"));
    EXPECT_FALSE(stored[1].as_object().contains("customName"));
}

TEST_F(LinkStoreTest, GetPeerUsesTheFirstMatchOnly) {
    // A readable entry with the same fingerprint follows the broken one. The lookup stops at the
    // first match and gives nullopt, so the second entry is not used as a substitute.
    json::object broken = stored_entry("fp", 1);
    broken["identityPubB64"] = 1;
    set_stored({broken, stored_entry("fp", 2), stored_entry("other", 3)});
    EXPECT_EQ(run(link_store_->get_peer("fp")).value(), std::nullopt);
    auto other = run(link_store_->get_peer("other")).value();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->last_seen_at, 3);
    EXPECT_EQ(run(link_store_->get_peer("missing")).value(), std::nullopt);
}

TEST_F(LinkStoreTest, RemovePeerWritesOnlyWhenSomethingIsRemoved) {
    set_stored({stored_entry("a", 1), stored_entry("b", 2), stored_entry("c", 3)});
    // Removing an unknown fingerprint is a success with the value false, and it attempts no write.
    EXPECT_FALSE(run(link_store_->remove_peer("zz")).value());
    EXPECT_EQ(writes_.load(), 0);
    fail_ = true;
    EXPECT_FALSE(run(link_store_->remove_peer("b")).ok());
    // b returns to the middle, so a failed removal restores the order as well as the entry.
    EXPECT_EQ(fingerprints_in_memory(), (std::vector<std::string>{"a", "b", "c"}));
    fail_ = false;
    EXPECT_TRUE(run(link_store_->remove_peer("b")).value());
    EXPECT_EQ(fingerprints_in_memory(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(file().at("linkedDevices").as_array().size(), 2u);
}

TEST_F(LinkStoreTest, TouchPeerChangesMemoryOnly) {
    json::object entry = stored_entry("a", 1);
    // With lastSeenAt gone and custom added after it, the touch has to append the member. It then
    // shows up as the last key.
    entry.erase("lastSeenAt");
    entry["custom"] = "kept";
    set_stored({entry});
    ASSERT_TRUE(run(link_store_->touch_peer("a", 77)).ok());
    // Touching an unknown peer succeeds and adds nothing, so a caller cannot tell from the result
    // whether the peer was there.
    ASSERT_TRUE(run(link_store_->touch_peer("nobody", 77)).ok());
    const json::object touched = memory().linked_devices[0].as_object();
    EXPECT_EQ(keys_of(touched).back(), "lastSeenAt");
    EXPECT_EQ(touched.at("lastSeenAt"), 77);
    // The entry is edited in place, so a member the record type does not know survives. save_peer,
    // by contrast, replaces the whole object.
    EXPECT_EQ(touched.at("custom"), "kept");
    EXPECT_EQ(writes_.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "agent-state.json"));
}

TEST_F(LinkStoreTest, SavePeerCandidatesSetsTheTextAndRollsBack) {
    json::object entry = stored_entry("a", 1);
    entry["custom"] = "kept";
    set_stored({entry});
    // An unknown fingerprint is a success that skips the write, as with touch_peer.
    ASSERT_TRUE(run(link_store_->save_peer_candidates("nobody", {})).ok());
    EXPECT_EQ(writes_.load(), 0);
    fail_ = true;
    EXPECT_FALSE(run(link_store_->save_peer_candidates("a", {{protocol::LinkRouteKind::relay, "r"}})).ok());
    // "[]" is the text the sample was stored with, so the failed write put the previous candidates
    // back.
    EXPECT_EQ(memory().linked_devices[0].as_object().at("candidatesJson"), "[]");
    fail_ = false;
    ASSERT_TRUE(run(link_store_->save_peer_candidates("a", {{protocol::LinkRouteKind::relay, "r"}})).ok());
    const json::object stored = memory().linked_devices[0].as_object();
    EXPECT_EQ(stored.at("candidatesJson"), R"([{"kind":"Relay","address":"r"}])");
    EXPECT_EQ(stored.at("custom"), "kept");
    EXPECT_EQ(file().at("linkedDevices").as_array()[0].as_object().at("candidatesJson"), stored.at("candidatesJson"));
}

TEST_F(LinkStoreTest, UpdatePeerWritesOnlyAChange) {
    json::object broken = stored_entry("broken", 1);
    broken["linkSecretB64"] = "";
    set_stored({stored_entry("a", 1), broken});
    bool called = false;
    // The callback would return true and so report a change if it ran. That called stays false
    // shows that neither a missing peer nor an unreadable one reaches the callback, and both are
    // reported as not_found.
    auto missing = run(link_store_->update_peer("nobody", [&](link::LinkedPeer&) { return called = true; }));
    EXPECT_EQ(missing.value(), link::PeerUpdate::not_found);
    auto unreadable = run(link_store_->update_peer("broken", [&](link::LinkedPeer&) { return called = true; }));
    EXPECT_EQ(unreadable.value(), link::PeerUpdate::not_found);
    EXPECT_FALSE(called);

    // The callback's return value decides whether anything is written. False gives unchanged, with
    // no write attempt and no state file.
    auto unchanged = run(link_store_->update_peer("a", [](link::LinkedPeer&) { return false; }));
    EXPECT_EQ(unchanged.value(), link::PeerUpdate::unchanged);
    EXPECT_EQ(writes_.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "agent-state.json"));

    fail_ = true;
    // The callback has already set the name when the write fails, so its edit must not remain in
    // memory.
    auto failed = run(link_store_->update_peer("a", [](link::LinkedPeer& p) { p.custom_name = "X"; return true; }));
    EXPECT_FALSE(failed.ok());
    EXPECT_FALSE(memory().linked_devices[0].as_object().contains("customName"));
    fail_ = false;
    auto saved = run(link_store_->update_peer("a", [](link::LinkedPeer& p) { p.custom_name = "X"; return true; }));
    EXPECT_EQ(saved.value(), link::PeerUpdate::changed);
    EXPECT_EQ(file().at("linkedDevices").as_array()[0].as_object().at("customName"), "X");
    // The unreadable neighbour keeps its place through a successful update of another entry.
    EXPECT_EQ(fingerprints_in_memory(), (std::vector<std::string>{"a", "broken"}));
}

// Joins key and expiry into one text, such as "kept:2@300", so a failed comparison prints
// something readable.
std::vector<std::string> spent_keys(const std::vector<link::SpentRequest>& spent) {
    std::vector<std::string> keys;
    for (const auto& entry : spent) keys.push_back(entry.key + "@" + std::to_string(entry.expires_at));
    return keys;
}

// Builds the expected journal with the production line encoder, so these comparisons check which
// lines are present and in what order. The literal text of a line is pinned separately, where
// "new:3" is recorded.
std::string spent_lines(const std::vector<link::SpentRequest>& spent) {
    std::string text;
    for (const auto& entry : spent) text += spent_request_line(entry);
    return text;
}

TEST_F(LinkStoreTest, SpentRequestsReachTheFilesDropExpiredOnesAndKeepOnlyWhatWasWritten) {
    const auto list = temp_.path() / "link-spent-requests.json";
    const auto journal = temp_.path() / "link-spent-requests.log";
    test_files::write_file(list, spent_requests_text({{"old:1", 100}, {"kept:2", 300}}));
    // Loading takes no clock, so an entry that expired long ago is still returned. Only recording,
    // which is given the current time, drops it.
    EXPECT_EQ(spent_keys(run(link_store_->load_spent_requests()).value()),
              (std::vector<std::string>{"old:1@100", "kept:2@300"}));
    const auto restarted = [&] {
        // Another store over the same folder, as after a restart.
        AgentLinkStore again(store_);
        return spent_keys(run(again.load_spent_requests()).value());
    };

    // Each record is one line of the journal; the list stays as it was. What expired by now leaves
    // the memory.
    ASSERT_TRUE(run(link_store_->record_spent_request({"new:3", 400}, 150)).ok());
    EXPECT_EQ(test_files::read_file(journal), R"({"key":"new:3","expiresAt":400})" "\n");
    EXPECT_EQ(spent_keys(run(link_store_->load_spent_requests()).value()),
              (std::vector<std::string>{"kept:2@300", "new:3@400"}));
    // At time 150 old:1, which expired at 100, has left the memory but not the list file, so a new
    // store sees it again. Entries from the list come before those from the journal.
    EXPECT_EQ(restarted(), (std::vector<std::string>{"old:1@100", "kept:2@300", "new:3@400"}));

    // A record that cannot be written is not kept, in memory or after a restart.
    std::filesystem::rename(journal, temp_.path() / "aside");
    // A directory at the journal's path makes the write fail. The real journal is moved aside with
    // its lines intact and put back afterwards.
    std::filesystem::create_directory(journal);
    EXPECT_FALSE(run(link_store_->record_spent_request({"lost:4", 500}, 150)).ok());
    std::filesystem::remove(journal);
    std::filesystem::rename(temp_.path() / "aside", journal);
    // The same store records again once the path is usable, so one failed write does not leave it
    // stuck. lost:4 appears in neither the memory nor the files.
    ASSERT_TRUE(run(link_store_->record_spent_request({"next:5", 500}, 150)).ok());
    EXPECT_EQ(spent_keys(run(link_store_->load_spent_requests()).value()),
              (std::vector<std::string>{"kept:2@300", "new:3@400", "next:5@500"}));
    EXPECT_EQ(restarted(), (std::vector<std::string>{"old:1@100", "kept:2@300", "new:3@400", "next:5@500"}));
}

// A line a crash cut short is passed over and does not swallow the next one; a pipe or a link where
// the journal belongs is refused at once rather than waited on or followed.
TEST_F(LinkStoreTest, ACutLineOrAPipeInPlaceOfTheJournalLosesNoServedRequest) {
    const auto journal = temp_.path() / "link-spent-requests.log";
    // The second line has no newline at its end, which marks it as a write that was interrupted
    // and not as damage.
    test_files::write_file(journal, std::string(R"({"key":"a:1","expiresAt":900})" "\n") + R"({"key":"cu)");
    EXPECT_EQ(spent_keys(run(link_store_->load_spent_requests()).value()), (std::vector<std::string>{"a:1@900"}));
    ASSERT_TRUE(run(link_store_->record_spent_request({"b:2", 900}, 100)).ok());
    AgentLinkStore restarted(store_);
    EXPECT_EQ(spent_keys(run(restarted.load_spent_requests()).value()), (std::vector<std::string>{"a:1@900", "b:2@900"}));
    // The cut line was taken off before the next one went on: nothing in the journal reads as damage.
    EXPECT_EQ(test_files::read_file(journal), spent_lines({{"a:1", 900}, {"b:2", 900}}));
    // The smallest 64-bit value means that no stamps are refused, so a cut last line costs nothing
    // beyond itself.
    EXPECT_EQ(restarted.spent_requests_refused_through(), std::numeric_limits<std::int64_t>::min());

    std::filesystem::remove(journal);
    // Opening a named pipe normally waits for the other end, so a store that did so would hang
    // this test instead of failing it. Recording is tried first, then loading with the pipe as the
    // journal, then loading with it as the list.
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    EXPECT_FALSE(run(link_store_->record_spent_request({"c:3", 900}, 100)).ok());
    AgentLinkStore reading_a_pipe(store_);
    EXPECT_FALSE(run(reading_a_pipe.load_spent_requests()).ok());
    std::filesystem::remove(journal);
    const auto list = temp_.path() / "link-spent-requests.json";
    ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
    AgentLinkStore reading_a_piped_list(store_);
    EXPECT_FALSE(run(reading_a_piped_list.load_spent_requests()).ok());
    std::filesystem::remove(list);
    std::filesystem::remove(journal);
    // The link points to a file that does not exist. Following it while creating the journal would
    // make that file, so its absence afterwards shows that the link was not followed.
    std::filesystem::create_symlink(temp_.path() / "elsewhere", journal);
    EXPECT_FALSE(run(link_store_->record_spent_request({"d:4", 900}, 100)).ok());
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "elsewhere"));
}

// The live list is written whole only once the journal is long and mostly expired lines, so what
// is written stays in proportion to what is added; every live request is still there after a
// restart.
TEST_F(LinkStoreTest, AJournalOfMostlyExpiredLinesIsFoldedIntoTheList) {
    const auto list = temp_.path() / "link-spent-requests.json";
    const auto journal = temp_.path() / "link-spent-requests.log";
    // Nothing expires: however long the journal, the list is never written.
    std::vector<std::string> expected;
    for (int i = 0; i < 600; ++i) {
        const std::string key = "k:" + std::to_string(i);
        // All 600 requests expire at 100000 while the clock stays at 100, so none of the lines is
        // ever expired and folding would gain nothing.
        ASSERT_TRUE(run(link_store_->record_spent_request({key, 100'000}, 100)).ok()) << i;
        expected.push_back(key + "@100000");
    }
    EXPECT_FALSE(std::filesystem::exists(list));
    EXPECT_EQ(spent_keys(spent_requests_of_lines(test_files::read_file(journal))).size(), 600u);
    {
        AgentLinkStore restarted(store_);
        EXPECT_EQ(spent_keys(run(restarted.load_spent_requests()).value()), expected);
    }

    // Each request lives ten seconds, one a second: the journal is folded at twice its limit's
    // worth of lines into a list of the few live ones.
    std::filesystem::remove(journal);
    AgentLinkStore store(store_);
    std::uintmax_t list_bytes = 0;
    std::optional<std::filesystem::file_time_type> last_write;
    for (int i = 0; i < 1100; ++i) {
        // Request i is recorded at 200 + i and expires ten seconds later. The last one, i = 1099,
        // is recorded at 1299 and expires at 1309.
        ASSERT_TRUE(run(store.record_spent_request({"t:" + std::to_string(i), 200 + i + 10}, 200 + i)).ok()) << i;
        std::error_code error;
        // The error code form is needed because the list does not exist until the first fold.
        // After that, each new write time adds the list's current size to the total.
        const auto written = std::filesystem::last_write_time(list, error);
        if (!error && written != last_write) {
            last_write = written;
            list_bytes += std::filesystem::file_size(list);
        }
    }
    const std::string lines = test_files::read_file(journal);
    const auto listed = spent_keys(spent_requests_of_text(test_files::read_file(list)));
    // At time t the entries still live expire between t and t + 10, one for each second, which
    // makes at most 11 even if one expiring exactly at t is counted.
    EXPECT_LE(listed.size(), 11u);
    EXPECT_LT(list_bytes, lines.size()) << "the whole list was written more than the journal holds";
    AgentLinkStore restarted(store_);
    auto loaded = spent_keys(run(restarted.load_spent_requests()).value());
    // Only the newest request is looked for, since a load may also return journal lines that have
    // already expired.
    EXPECT_NE(std::find(loaded.begin(), loaded.end(), "t:1099@1309"), loaded.end());
}

// A journal flush the test holds until it lets it go, counting the flushes begun, ended and running
// at once.
class HeldFlush {
public:
    // Blocks the calling thread until open() is called. The wait gives up the mutex, so the
    // counters can be read while a flush is held. The peak is taken at the moment of entry, so a
    // value above 1 would prove that two flushes overlapped.
    Result<void, std::error_code> flush(int) {
        std::unique_lock lock(mutex_);
        ++started_;
        most_at_once_ = std::max(most_at_once_, ++running_);
        released_.wait(lock, [this] { return open_; });
        --running_;
        ++ended_;
        return {};
    }
    // The gate stays open from here on: flushes that begin later find the condition already true
    // and return without waiting.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        released_.notify_all();
    }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    int most_at_once() {
        std::lock_guard lock(mutex_);
        return most_at_once_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
    int started_ = 0;
    int ended_ = 0;
    int running_ = 0;
    int most_at_once_ = 0;
};

// A recorded request is in the journal when the call returns, before any flush ends, so a killed
// agent still finds it. The flush follows apart: one at a time, the next one taking every line
// written while the first ran.
TEST_F(LinkStoreTest, ARecordIsWrittenBeforeItsFlushAndFlushesGatherWhileOneRuns) {
    const auto journal = temp_.path() / "link-spent-requests.log";
    auto held = std::make_shared<HeldFlush>();
    // The lambda holds its own shared_ptr, so the object lives as long as the store can still call
    // it.
    AgentLinkStore store(store_, {}, [held](int fd) { return held->flush(fd); });
    const std::vector<link::SpentRequest> recorded = {{"a:1", 900}, {"b:2", 900}, {"c:3", 900}, {"d:4", 900}};

    // This returns while the flush is still held, which shows that recording does not wait for it.
    ASSERT_TRUE(run(store.record_spent_request(recorded[0], 100)).ok());
    EXPECT_EQ(test_files::read_file(journal), spent_lines({recorded[0]}));
    ASSERT_TRUE(eventually([&] { return held->started() == 1; }));
    for (std::size_t i = 1; i < recorded.size(); ++i) ASSERT_TRUE(run(store.record_spent_request(recorded[i], 100)).ok());
    EXPECT_EQ(test_files::read_file(journal), spent_lines(recorded));
    EXPECT_EQ(held->started(), 1) << "a second flush began while the first ran";

    held->open();
    // The first flush covered a:1 and the second covered b:2, c:3 and d:4 together. Waiting for
    // both to end matters, because a line added earlier could still be taken up by the second.
    ASSERT_TRUE(eventually([&] { return held->ended() == 2; }));
    // One more line, one more flush: the round that took the three lines had ended.
    ASSERT_TRUE(run(store.record_spent_request({"e:5", 900}, 100)).ok());
    ASSERT_TRUE(eventually([&] { return held->ended() == 3; }));
    EXPECT_EQ(held->started(), 3);
    EXPECT_EQ(held->most_at_once(), 1);
    AgentLinkStore restarted(store_);
    EXPECT_EQ(spent_keys(run(restarted.load_spent_requests()).value()),
              (std::vector<std::string>{"a:1@900", "b:2@900", "c:3@900", "d:4@900", "e:5@900"}));
}

// A flush that failed may have lost its lines from the page cache: the next record writes the live
// list whole, and the journal starts again empty.
TEST_F(LinkStoreTest, AFailedFlushHasTheNextRecordWriteTheListWhole) {
    const auto list = temp_.path() / "link-spent-requests.json";
    const auto journal = temp_.path() / "link-spent-requests.log";
    // fetch_sub returns the value before the subtraction, so only the first flush sees 1 and
    // fails. Later calls see 0 or less and succeed. The counter is declared before the store whose
    // lambda refers to it, so it outlives that store.
    std::atomic<int> failures_left{1};
    AgentLinkStore store(store_, {}, [&](int) -> Result<void, std::error_code> {
        if (failures_left.fetch_sub(1) > 0) return Err(std::make_error_code(std::errc::io_error));
        return {};
    });
    // The record itself succeeds although its flush is going to fail, because the flush result
    // only arrives later.
    ASSERT_TRUE(run(store.record_spent_request({"a:1", 900}, 100)).ok());
    ASSERT_FALSE(std::filesystem::exists(list));
    std::vector<std::string> expected = {"a:1@900"};
    // The failure is seen once the flush reports it; records until then still go to the journal.
    int next = 0;
    // Each poll records one more request with a new key until the list appears. How many that
    // takes depends on when the failure is reported, so the expected entries are collected along
    // the way.
    ASSERT_TRUE(eventually([&] {
        const std::string key = "b:" + std::to_string(next++);
        EXPECT_TRUE(run(store.record_spent_request({key, 900}, 100)).ok());
        expected.push_back(key + "@900");
        return std::filesystem::exists(list);
    }));
    EXPECT_EQ(spent_keys(spent_requests_of_text(test_files::read_file(list))), expected);
    EXPECT_EQ(test_files::read_file(journal), "");
    // The next record goes to the journal again.
    ASSERT_TRUE(run(store.record_spent_request({"c:2", 900}, 100)).ok());
    EXPECT_EQ(test_files::read_file(journal), spent_lines({{"c:2", 900}}));
    expected.push_back("c:2@900");
    AgentLinkStore restarted(store_);
    // The list supplies everything up to the fold and the journal only c:2, so this also checks
    // that the two are joined in order without repeats.
    EXPECT_EQ(spent_keys(run(restarted.load_spent_requests()).value()), expected);
}

// A record that does not read fails closed: its entries that read stay spent, every request
// stamped while it could have held one is refused until the clock window has passed, it is
// logged at ERROR, and the refusal outlives the next start. A file past the read bound counts as
// damaged and is not read.
TEST_F(LinkStoreTest, ADamagedRecordRefusesTheStampsItCoveredAndIsReadNoFurtherThanTheBound) {
    const auto list = temp_.path() / "link-spent-requests.json";
    const auto journal = temp_.path() / "link-spent-requests.log";
    // The real clock is used because the refused range is worked out from when the files were
    // written. The entries expire 200 seconds ahead, beyond that range.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const std::string good_lines = spent_lines({{"a:1", now + 200}, {"b:2", now + 200}});
    struct Row {
        const char* name;
        std::string list_text;  // none when empty
        std::string journal_text;
        bool damaged;
    };
    // A last line without a newline is an interrupted write and is not damage. A newline missing
    // between two records is damage, since two objects then share one line. The control character
    // replaces the k of "key", which makes that line invalid JSON.
    const Row rows[] = {
        {"whole and readable", spent_requests_text({{"x:0", now + 200}}), good_lines, false},
        {"a last line cut short", "", good_lines + R"({"key":"c:)", false},
        {"a changed byte in the list", spent_requests_text({{"x:0", now + 200}, {"y:0", now + 200}}).replace(3, 1, "!"),
         good_lines, true},
        {"a changed byte in a journal line", "", std::string(good_lines).replace(2, 1, "\x01"), true},
        {"a line of the journal lost its ending", "",
         R"({"key":"a:1","expiresAt":)" + std::to_string(now + 200) + R"(})" + good_lines, true},
        {"a journal past the read bound", "", std::string(9 * 1024 * 1024, 'x') + "\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(list);
        std::filesystem::remove(journal);
        // An empty text means that no list file is created at all, which is not the same as an
        // empty list file.
        if (!row.list_text.empty()) test_files::write_file(list, row.list_text);
        test_files::write_file(journal, row.journal_text);
        ::quorvale::log::ScopedCapture logs;
        // Matches on level and on the start of the message, so details added after that prefix do
        // not affect the check.
        const auto damage_logged = [&] {
            const auto records = logs.records();
            return std::any_of(records.begin(), records.end(), [](const ::quorvale::log::CapturedRecord& record) {
                return record.level == ::quorvale::log::Level::error && record.message.starts_with("the record of served link requests is damaged");
            });
        };
        {
            AgentLinkStore store(store_);
            const auto loaded = run(store.load_spent_requests());
            // Damage still loads successfully and is reported through the refused range and the
            // log. This differs from a pipe at the same path, which makes the load fail.
            ASSERT_TRUE(loaded.ok());
            if (!row.damaged) {
                EXPECT_EQ(store.spent_requests_refused_through(), std::numeric_limits<std::int64_t>::min());
                EXPECT_FALSE(damage_logged());
                continue;
            }
            // The files were written just now: what they covered reaches a clock window ahead.
            EXPECT_GE(store.spent_requests_refused_through(), now + 120);
            // now was read once at the start of the test, so the upper limit leaves ten seconds
            // for the rows to run. With now at 1000, the value must lie between 1120 and 1130.
            EXPECT_LE(store.spent_requests_refused_through(), now + 130);
            EXPECT_TRUE(damage_logged());
        }
        // Found again by the next start, from the list the damage was folded into.
        AgentLinkStore restarted(store_);
        ASSERT_TRUE(run(restarted.load_spent_requests()).ok());
        // The range is still in force for a second store, although the journal it reads is down to
        // at most 1024 bytes, even in the row that began with 9 MiB.
        EXPECT_GE(restarted.spent_requests_refused_through(), now + 120);
        EXPECT_LE(std::filesystem::file_size(journal), 1024u);
    }
}

}  // namespace
}  // namespace quorvale::agent::device_link::storage
