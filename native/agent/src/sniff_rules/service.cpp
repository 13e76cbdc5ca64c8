// service.cpp: the rule service: the one-time cache load, the refresh decision, the refresh task
// with its per-document back-off, the atomic cache writes and the answer to the extension.
// The state lock is never held across a network request; the cache load happens under it, once.
#include "sniff_rules/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "async/task.hpp"
#include "protocol/codec.hpp"
#include "http_client/http_client.hpp"
#include "sniff_rules/log_target.hpp"

namespace quorvale::agent::sniff_rules {

// Keeps the accepted rule documents in memory and on disk and answers requests with those the
// caller lacks. serve_request loads the cache on first use, starts a detached refresh_task when a
// slot is due or a refresh is forced, and answers from state_. The task runs refresh_pass, in
// which fetch walks sources and routes until one gives a usable answer. state_ is shared under
// lock_: refreshing admits one task at a time, rerun asks that task for another pass, and done_
// tells waiting requests that it ended.
QUORVALE_JSON_CODEC_IMPL(PersistedMeta)

namespace {

namespace net = boost::asio;
namespace json = boost::json;
namespace http = http_client;
using namespace std::chrono_literals;

// Six hours, used three ways: the pause after a success, the longest back-off and the age up to
// which cached documents count as fresh at load.
constexpr auto kFreshFor = std::chrono::seconds(21'600);
// The longest a forced request waits for the refresh before it is answered from what state_ holds.
constexpr auto kForcedWait = std::chrono::seconds(15);
constexpr std::string_view kStateFile = "state.json";

std::size_t index_of(RuleDocumentKind kind) { return static_cast<std::size_t>(kind); }

// 30 min, 1 h, 2 h, 4 h, then 6 h from the fifth failure in a row on.
std::chrono::seconds backoff_delay(std::uint32_t failures) {
    // Zero and one failure both give n = 0. Three failures give n = 2 and 1,800 << 2 = 7,200
    // seconds. Testing n before shifting keeps the shift small however high the count has risen.
    const std::uint32_t n = failures == 0 ? 0 : failures - 1;
    if (n > 3) return kFreshFor;
    return std::chrono::seconds(1'800LL << n);
}

std::uint64_t unix_seconds(const async::Clock& clock) {
    const auto since = clock.system_now().time_since_epoch();
    // A system clock set before 1970 gives 0; casting the negative count would give a huge number
    // of seconds instead.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string os_error_text(int error) { return std::generic_category().message(error); }

// An entity tag is kept only when it could be sent back as a header value unchanged.
std::optional<std::string> usable_etag(const http::Response& response) {
    const std::string* tag = response.header("ETag");
    if (tag == nullptr) return std::nullopt;
    for (const char c : *tag) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab and the printable ASCII range pass. A tag with a line break or a non-ASCII byte is
        // treated as if the server had sent none.
        if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
    }
    return *tag;
}

// missing is kept apart from failed because an absent cache file is normal on a first run and is
// not logged. After failed, bytes may hold part of the file and must not be used.
enum class ReadOutcome { read, missing, failed };
struct FileRead {
    ReadOutcome outcome = ReadOutcome::missing;
    std::string bytes;
    std::string error;
};

// At most `limit` bytes: anything longer fails its check anyway, and a huge file must not fill memory.
FileRead read_capped(const std::filesystem::path& path, std::size_t limit) {
    FileRead read;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return read;
        read.outcome = ReadOutcome::failed;
        read.error = os_error_text(errno);
        return read;
    }
    read.outcome = ReadOutcome::read;
    char buffer[65'536];
    // The test is <= so that a longer file ends up with more than limit bytes and is refused as
    // too large, not parsed as a cut-off document. Whole buffers are appended, so the result can
    // pass the limit by up to 65,536 bytes.
    while (read.bytes.size() <= limit) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the call before data arrived; reading again loses nothing.
            if (errno == EINTR) continue;
            read.outcome = ReadOutcome::failed;
            read.error = os_error_text(errno);
            break;
        }
        if (got == 0) break;
        read.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return read;
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds the
// old content or the new, not a half-written file. The temporary name is fixed per target, so two
// writes of the same name must not overlap.
Result<void, SniffRuleError> write_file_atomically(const std::filesystem::path& dir, const std::string& name,
                                                   const std::string& bytes) {
    const auto io = [](std::string text) { return Err(SniffRuleError(SniffRuleError::Io{std::move(text)})); };
    std::error_code code;
    // An existing directory is not an error here, so this also serves the first write into a fresh
    // profile.
    std::filesystem::create_directories(dir, code);
    if (code) return io(code.message());
    const auto target = dir / name;
    const auto temporary = dir / (name + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return io(os_error_text(errno));
    std::size_t written = 0;
    // write may take fewer bytes than offered, so the loop goes on from the count already written.
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            const int error = errno;
            ::close(fd);
            return io(os_error_text(error));
        }
        written += static_cast<std::size_t>(put);
    }
    // close can report a write error that write did not, so the rename waits for its result and
    // the old target stays in place on failure.
    if (::close(fd) != 0) return io(os_error_text(errno));
    std::filesystem::rename(temporary, target, code);
    if (code) return io(code.message());
    return {};
}

// An absent value becomes JSON null, so the member is still present in the answer.
json::value null_or(const std::optional<std::string>& text) {
    return text ? json::value(json::string(*text)) : json::value(nullptr);
}
json::value null_or(const std::optional<std::uint64_t>& number) {
    return number ? json::value(*number) : json::value(nullptr);
}

}  // namespace

// The outcome of fetching one document: a newer document, an unchanged one, or a failure; an
// answer in the 2xx range also names its URL and entity tag.
struct SniffRuleService::Fetched {
    // A success takes one of three shapes: everything empty after a 304, a URL without a document
    // when the sequence equals the held one, or a URL with a newer document. failure has to be
    // tested first, since an unchanged result also has no document.
    std::optional<RuleDocument> newer;
    std::optional<SniffRuleError> failure;
    std::optional<std::string> answered_url;  // set for a 2xx answer only
    std::optional<std::string> etag;
};

// The sending half of the channel is kept; requests that wait obtain their receivers through
// subscribe.
SniffRuleService::SniffRuleService(SniffRuleConfig config)
    : config_(std::move(config)), done_(async::watch<std::uint64_t>(0).first) {}

// The service has to be owned by a shared_ptr, because serve_request calls shared_from_this.
std::shared_ptr<SniffRuleService> SniffRuleService::create(SniffRuleConfig config) {
    return std::make_shared<SniffRuleService>(std::move(config));
}

// The arguments are taken by value because the coroutine may run after the caller's variables are
// gone; a reference could dangle. They then move into the job given to run_blocking.
net::awaitable<Result<void, SniffRuleError>> write_atomic(std::filesystem::path dir, std::string name,
                                                         std::string bytes) {
    auto job = [dir = std::move(dir), name = std::move(name), bytes = std::move(bytes)] {
        return write_file_atomically(dir, name, bytes);
    };
    co_return co_await async::run_blocking(std::move(job));
}

// ---- Cache ----

net::awaitable<void> SniffRuleService::load_cache() {
    // Runs with lock_ held by serve_request and so writes state_ without locking. A document from
    // disk passes the same check as a downloaded one; a damaged file, or one signed with a key the
    // keyring lacks, leaves its slot empty.
    for (const auto kind : kRuleDocumentKinds) {
        const std::string file(file_name(kind));
        const auto path = config_.dir / file;
        auto read_job = [path] { return read_capped(path, kMaxEnvelopeBytes); };
        auto read = co_await async::run_blocking(std::move(read_job));
        if (read.outcome == ReadOutcome::missing) continue;
        if (read.outcome == ReadOutcome::failed) {
            kLog.warn("could not read sniff rule cache", {{"file", file}, {"error", read.error}});
            continue;
        }
        auto document = parse_document(read.bytes, kind, config_.keyring);
        if (document) {
            state_.slots[index_of(kind)].document = std::move(document).value();
            continue;
        }
        kLog.warn("discarding invalid sniff rule cache", {{"file", file}, {"error", document.error().display()}});
        // Removing the file keeps it from being parsed and reported again at the next load. The
        // empty slot gets no due time, so the request that triggered this load also starts a
        // refresh.
        auto remove_job = [path] {
            std::error_code code;
            std::filesystem::remove(path, code);
            return code;
        };
        const auto removed = co_await async::run_blocking(std::move(remove_job));
        if (removed) kLog.warn("could not delete invalid sniff rule cache", {{"file", file}, {"error", removed.message()}});
    }

    auto state_path = config_.dir / kStateFile;
    auto state_job = [state_path] { return read_capped(state_path, kMaxEnvelopeBytes); };
    auto state_read = co_await async::run_blocking(std::move(state_job));
    if (state_read.outcome == ReadOutcome::failed) {
        kLog.warn("could not read sniff rule state file", {{"error", state_read.error}});
    } else if (state_read.outcome == ReadOutcome::read) {
        auto meta = PersistedMeta::from_json(state_read.bytes);
        // A state file that does not parse leaves meta at its defaults. The documents stay usable
        // but get no due time, so they are refreshed at once.
        if (meta) {
            state_.meta = std::move(meta).value();
        } else {
            kLog.warn("ignoring corrupt sniff rule state file", {{"error", meta.error().display()}});
        }
    }

    // Documents fetched less than six hours ago are not looked at again before the six hours end.
    if (const auto fetched = state_.meta.last_fetch_unix) {
        // Wall-clock seconds carry the age across a restart, while due is set on the clock's
        // now(). A fetch two hours ago gives elapsed = 7,200 and a due time 14,400 seconds ahead.
        // A fetch time in the future, after the clock was set back, counts as age 0.
        const std::uint64_t now = unix_seconds(*config_.clock);
        const std::uint64_t elapsed = now > *fetched ? now - *fetched : 0;
        if (elapsed <= static_cast<std::uint64_t>(kFreshFor.count())) {
            const auto due = config_.clock->now() + kFreshFor - std::chrono::seconds(elapsed);
            for (auto& slot : state_.slots) {
                // A slot without a document stays without a due time, so a missing file is fetched
                // however recent the last fetch was.
                if (slot.document) slot.due = due;
            }
        }
    }
}

// ---- Fetch ----

net::awaitable<SniffRuleService::Fetched> SniffRuleService::fetch(RuleDocumentKind kind,
                                                                  std::optional<std::uint64_t> held,
                                                                  std::map<std::string, std::string> etags) {
    // Returned as it stands when the source list is empty; otherwise later failures overwrite it,
    // and the last one is reported.
    SniffRuleError last_error = SniffRuleError::Http{"no sources configured"};
    for (const auto& base : config_.sources) {
        const std::string url = base + std::string(file_name(kind));
        std::optional<std::string> etag;
        // The tag is sent when a document is held. Without one, a 304 would confirm content that
        // this service does not have.
        if (held) {
            if (auto known = etags.find(url); known != etags.end()) etag = known->second;
        }
        auto planning = egress::resolve_plan(config_.planner, url, true);
        const egress::EgressPlan plan = co_await std::move(planning);
        auto choosing = egress::client_for_plan(*config_.clients, plan.network);
        auto client = co_await std::move(choosing);
        if (!client) {
            last_error = SniffRuleError::Http{client.error().display()};
            continue;
        }
        // Routes are tried in the plan's order. A failed route leads to the next one, then to the
        // next source, and the first usable answer ends the search.
        for (const auto& route : plan.routes) {
            http::Request request{.url = route.url, .headers = route.headers};
            if (etag) request.headers.emplace_back("If-None-Match", *etag);
            auto get = client->fetch(std::move(request), kMaxEnvelopeBytes);
            auto response = co_await std::move(get);
            if (!response) {
                last_error = SniffRuleError::Http{response.error().display()};
                continue;
            }
            const auto status = response->status();
            // A 304 counts when a tag was sent. An unrequested one falls through to the status
            // check below and is a failure, as 304 is outside 200 to 299.
            if (status == 304 && etag) co_return Fetched{};
            if (status < 200 || status > 299) {
                last_error = SniffRuleError::Http{fmt::format("status {}", status)};
                continue;
            }
            if (response->body_too_large) {
                last_error = SniffRuleError::TooLarge{};
                continue;
            }
            auto document = parse_document(response->body, kind, config_.keyring);
            // A document that fails its check does not end the search, so a bad copy at one source
            // can be made good by the next.
            if (!document) {
                last_error = std::move(document).error();
                continue;
            }
            // An older document can still carry a valid signature, so the sequence decides: with 7
            // held, 5 is a Rollback, 7 is unchanged and 8 is newer.
            if (held && document->sequence < *held) {
                last_error = SniffRuleError::Rollback{*held, document->sequence};
                continue;
            }
            // Keyed by the source URL, not by route.url, because the tag is looked up by that same
            // URL at the next fetch. An equal sequence still reports its tag, so a changed tag is
            // picked up without replacing the document.
            Fetched fetched{.answered_url = url, .etag = usable_etag(*response)};
            if (!held || document->sequence > *held) fetched.newer = std::move(document).value();
            co_return fetched;
        }
    }
    co_return Fetched{.failure = std::move(last_error)};
}

// ---- Refresh ----

// One pass over the documents; true when at least one was attempted.
net::awaitable<bool> SniffRuleService::refresh_pass(bool force) {
    bool attempted = false;
    bool succeeded = false;
    for (const auto kind : kRuleDocumentKinds) {
        const std::size_t index = index_of(kind);
        std::optional<std::uint64_t> held;
        std::map<std::string, std::string> etags;
        {
            // Copies the sequence and the tags so that the lock can go before the network request.
            // The slot is looked up again afterwards under a new hold.
            auto guard = co_await lock_.lock();
            const auto& slot = state_.slots[index];
            if (!force && slot.due && config_.clock->now() < *slot.due) continue;
            if (slot.document) held = slot.document->sequence;
            etags = state_.etags;
        }
        attempted = true;
        auto fetching = fetch(kind, held, std::move(etags));
        auto fetched = co_await std::move(fetching);
        // The file is written before the document enters state_, so memory does not run ahead of
        // the cache. A failed write becomes a failure of the whole fetch: the previous document
        // stays in the slot, and the new tag is not stored, so a later 304 cannot stand for a
        // document that was never kept.
        if (fetched.newer) {
            std::string name(file_name(kind));
            std::string bytes = fetched.newer->raw;
            auto write = write_atomic(config_.dir, std::move(name), std::move(bytes));
            auto written = co_await std::move(write);
            if (!written) {
                fetched.newer.reset();
                fetched.failure = std::move(written).error();
            }
        }

        auto guard = co_await lock_.lock();
        auto& slot = state_.slots[index];
        if (fetched.failure) {
            // The count stops at its maximum; wrapping to 0 would bring the back-off down to 30
            // minutes again.
            if (slot.failures < UINT32_MAX) ++slot.failures;
            slot.error = fetched.failure->display();
            slot.due = config_.clock->now() + backoff_delay(slot.failures);
            // The document already held stays in its slot and is still served while the back-off
            // runs.
            continue;
        }
        // A 304 names no URL, so the stored tag stays valid. A 2xx answer without a usable tag
        // removes the old one, which may describe different content.
        if (fetched.answered_url) {
            if (fetched.etag) {
                state_.etags[*fetched.answered_url] = *fetched.etag;
            } else {
                state_.etags.erase(*fetched.answered_url);
            }
        }
        if (fetched.newer) slot.document = std::move(fetched.newer);
        slot.failures = 0;
        slot.error.reset();
        slot.due = config_.clock->now() + kFreshFor;
        succeeded = true;
    }
    // One successful document is enough to move the fetch time. It changes in memory here;
    // refresh_task writes it to disk.
    if (succeeded) {
        auto guard = co_await lock_.lock();
        state_.meta.last_fetch_unix = unix_seconds(*config_.clock);
    }
    co_return attempted;
}

// The shared_ptr keeps the service alive while the task runs detached from the request that
// started it.
net::awaitable<void> refresh_task(std::shared_ptr<SniffRuleService> service, bool force) {
    bool attempted_any = false;
    for (;;) {
        const bool attempted = co_await service->refresh_pass(force);
        if (attempted) attempted_any = true;
        // The rerun check and the end of `refreshing` share one hold of the lock, so a forced
        // request that joins this task is never left without the run it asked for.
        auto guard = co_await service->lock_.lock();
        if (service->state_.rerun) {
            // Cleared before the next pass, so a forced request arriving during that pass can ask
            // for yet another. force has to be true here because the pass just finished has set
            // new due times, which an unforced pass would respect.
            service->state_.rerun = false;
            force = true;
            continue;
        }
        service->state_.refreshing = false;
        // The lock stays held during this write, so a task started next cannot write the state
        // file at the same time. A pass in which nothing was due leaves the file as it is, while
        // failed attempts are recorded too.
        if (attempted_any) {
            service->state_.meta.last_attempt_unix = unix_seconds(*service->config_.clock);
            std::string encoded;
            service->state_.meta.write_json(encoded);
            auto write = write_atomic(service->config_.dir, std::string(kStateFile), std::move(encoded));
            auto written = co_await std::move(write);
            if (!written) kLog.warn("could not persist sniff rule state", {{"error", written.error().display()}});
        }
        break;
    }
    // The break above has released the lock by now, so a woken request can take it at once.
    // Returning true reports a change at each task end, whether or not a document changed.
    service->done_.send_if_modified([](std::uint64_t& version) {
        ++version;
        return true;
    });
}

// ---- Requests ----

json::object SniffRuleService::answer(const SniffHave& have) const {
    // The caller must hold lock_, as this reads state_ without locking. The array order has to
    // match RuleDocumentKind, because index_of picks the entry.
    const std::array<const std::optional<std::uint64_t>*, 3> held_by_extension{&have.official, &have.community,
                                                                              &have.revocations};
    json::object out;
    json::object errors;
    std::string last_error;
    for (const auto kind : kRuleDocumentKinds) {
        const auto& slot = state_.slots[index_of(kind)];
        const auto* extension = held_by_extension[index_of(kind)];
        // A document is sent when the extension names no sequence or a lower one: with 5 in the
        // slot, 4 gets the payload and 5 gets null. Null therefore covers both an up-to-date
        // extension and an empty slot.
        const bool send = slot.document && (!extension->has_value() || **extension < slot.document->sequence);
        out.emplace(member_name(kind), send ? json::value(slot.document->payload) : json::value(nullptr));
        errors.emplace(member_name(kind), null_or(slot.error));
        if (slot.error) {
            // Joins the failures into one text, for example "official.json: status 503;
            // community.json: document too large".
            if (!last_error.empty()) last_error += "; ";
            last_error += fmt::format("{}: {}", file_name(kind), *slot.error);
        }
    }
    json::object status;
    status.emplace("lastFetchUnix", null_or(state_.meta.last_fetch_unix));
    status.emplace("lastAttemptUnix", null_or(state_.meta.last_attempt_unix));
    status.emplace("lastError", last_error.empty() ? json::value(nullptr) : json::value(json::string(last_error)));
    status.emplace("errors", std::move(errors));
    // True tells the extension that a refresh is still running and a later request may bring newer
    // documents.
    status.emplace("refreshing", state_.refreshing);
    out.emplace("status", std::move(status));
    return out;
}

net::awaitable<json::object> SniffRuleService::serve_request(SniffHave have, bool force) {
    // Keeps the service alive across the suspensions below and is handed on to the refresh task.
    auto self = shared_from_this();
    std::optional<async::WatchReceiver<std::uint64_t>> finished;
    {
        auto guard = co_await lock_.lock();
        // Requests that arrive during the first load wait for lock_ and then find loaded set, so
        // the files are read once.
        if (!state_.loaded) {
            co_await load_cache();
            state_.loaded = true;
        }
        const auto now = config_.clock->now();
        bool wanted = force;
        for (const auto& slot : state_.slots) {
            // A slot without a due time has neither been fetched nor found fresh in the cache, so
            // it counts as due.
            if (!slot.due || *slot.due <= now) wanted = true;
        }
        if (wanted) {
            if (state_.refreshing) {
                // A forced request joins the running task and asks for one more pass, since the
                // current one may have skipped documents that were not due. An unforced request is
                // content with the pass under way.
                state_.rerun = state_.rerun || force;
            } else {
                // Set under the lock before the task is spawned, so the next request joins this
                // task instead of starting a second one.
                state_.refreshing = true;
                auto executor = co_await net::this_coro::executor;
                async::spawn_detached(executor, refresh_task(self, force));
            }
        }
        // Subscribed before the lock goes, so the end of the task this request started or joined is seen.
        if (force) finished.emplace(done_.subscribe());
    }
    // Waits without the lock, which the task needs to store its results. When the time runs out
    // the detached task goes on, and its results reach a later request.
    if (finished) {
        auto change = finished->changed();
        auto waited = co_await async::with_timeout(*config_.clock, kForcedWait, std::move(change));
        if (!waited) {
            kLog.debug("forced sniff rule refresh still running; replying with cache");
        } else if (!waited->ok()) {
            kLog.debug("sniff rule refresh channel closed", {{"error", "channel closed"}});
        }
    }
    // Taken again because state_ may have changed during the wait; the answer reflects what the
    // slots hold now, after a timeout as well.
    auto guard = co_await lock_.lock();
    co_return answer(have);
}

net::awaitable<SniffRuleService::Snapshot> SniffRuleService::snapshot() {
    // Copies the state under the lock, so the fields belong to the same moment and the caller can
    // read them without locking.
    auto guard = co_await lock_.lock();
    co_return Snapshot{.slots = state_.slots, .meta = state_.meta, .loaded = state_.loaded,
                       .refreshing = state_.refreshing, .rerun = state_.rerun};
}

// ---- Construction ----

std::shared_ptr<SniffRuleService> default_sources(std::filesystem::path dir, const Environment& env,
                                                  egress::EgressPlanSource planner) {
    // Sources and keyring come from one deployment value and must stay together: documents from
    // these sources are checked against these keys.
    auto deployment = rule_deployment(env);
    return SniffRuleService::create(
        SniffRuleConfig{.dir = std::move(dir),
                        .sources = std::move(deployment.sources),
                        .keyring = std::move(deployment.keyring),
                        .planner = std::move(planner),
                        .clients = std::make_shared<egress::EgressClientCell>(http_client::rule_pack_factory())});
}

}  // namespace quorvale::agent::sniff_rules
