#include "lirvex/commands/HookCommand.h"

#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/collaboration/CollabDeliveryLedger.h"
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/collaboration/DeliverySwitches.h"
#include "LirvexCore/foundation/CollabDataFence.h"
#include "LirvexCore/foundation/ReviewSwitch.h"
#include "LirvexCore/foundation/SQLite.h"
#include "LirvexCore/platform/ExitTimer.h"
#include "LirvexCore/platform/JSONReader.h"
#include "LirvexCore/platform/ProcessMemory.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "lirvex/commands/HookMarkers.h"
#include "lirvex/commands/WakeStatus.h"
#include "lirvex/shared/CommandOptions.h"
#include "lirvex/shared/CommandSupport.h"
#include "lirvex/shared/HookInstallPath.h"
#include "lirvex/shared/ProcessLiveness.h"

#include <nlohmann/json.hpp>

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <istream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lirvex::HookCommand {
namespace {

using json = nlohmann::json;

constexpr std::string_view hookPrefix = "lirvex hook: ";

using EventClock = std::chrono::steady_clock;

// The moment all of an event's work must be done by. While it stands, every wait of the stores
// this process opens ends by it as well.
class EventDeadline {
public:
    explicit EventDeadline(double seconds)
        : at_(EventClock::now() + std::chrono::duration_cast<EventClock::duration>(
                                 std::chrono::duration<double>(std::clamp(seconds, 0.0, 86400.0)))),
          previous_(SQLiteDatabase::waitDeadline()) {
        SQLiteDatabase::setWaitDeadline(at_);
    }
    ~EventDeadline() { SQLiteDatabase::setWaitDeadline(previous_); }
    EventDeadline(const EventDeadline&) = delete;
    EventDeadline& operator=(const EventDeadline&) = delete;

    EventClock::time_point at() const { return at_; }
    bool passed() const { return EventClock::now() >= at_; }
    // Whole milliseconds left, rounded up, for a wait that takes them; 0 once passed.
    int millisecondsLeft() const {
        const double left = std::chrono::duration<double, std::milli>(at_ - EventClock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min(std::ceil(left), 86400e3));
    }

private:
    EventClock::time_point at_;
    std::optional<EventClock::time_point> previous_;
};

// Does `action` when the event's work is still running at `at`, unless the work ended first: what
// stands in, in a test's process, for the timer that ends the hook's own process.
class OverrunWatch {
public:
    OverrunWatch(EventClock::time_point at, std::function<void()> action)
        : thread_([this, at, action = std::move(action)] {
              std::unique_lock held(lock_);
              if (ended_.wait_until(held, at, [this] { return done_; })) return;
              held.unlock();
              action();
          }) {}
    ~OverrunWatch() {
        {
            std::lock_guard held(lock_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }
    OverrunWatch(const OverrunWatch&) = delete;
    OverrunWatch& operator=(const OverrunWatch&) = delete;

private:
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;  // last, so that it starts after what it uses
};

// Follows the input as it arrives and tells when it holds one whole JSON object or array. A client
// may keep the pipe open after the event it wrote, so reading ends there rather than at the end of
// the input, and whatever came after the event in the same write is not part of it. Input that
// starts otherwise is read to its end, as it cannot be an event anyway.
class ValueEnd {
public:
    // True once the bytes given so far close the first object or array.
    bool reached(std::string_view bytes) {
        for (char c : bytes) {
            if (closed_ || abandoned_) break;
            ++length_;
            if (inString_) {
                if (escaped_) {
                    escaped_ = false;
                } else if (c == '\\') {
                    escaped_ = true;
                } else if (c == '"') {
                    inString_ = false;
                }
                continue;
            }
            if (depth_ == 0) {
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
                if (c != '{' && c != '[') {
                    abandoned_ = true;
                    break;
                }
            }
            if (c == '"') {
                inString_ = true;
            } else if (c == '{' || c == '[') {
                ++depth_;
            } else if (c == '}' || c == ']') {
                closed_ = --depth_ == 0;
            }
        }
        return closed_;
    }

    // How many bytes the first object or array takes, the blanks before it included.
    std::size_t length() const { return length_; }

private:
    std::size_t length_ = 0;
    std::int64_t depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    bool closed_ = false;
    bool abandoned_ = false;  // not an object or array: read on to the end
};

// The input's first object or array, or the input to its end when it starts otherwise; nothing
// when it cannot be read, is larger than the bound, or has not come by the deadline.
std::optional<std::string> readInput(CommandEnvironment& environment, const EventDeadline& deadline) {
    std::string bytes;
    ValueEnd end;
    char chunk[64 * 1024];
    if (environment.input == nullptr && environment.inputDescriptor >= 0) {
        for (;;) {
            pollfd ready{environment.inputDescriptor, POLLIN, 0};
            const int polled = ::poll(&ready, 1, deadline.millisecondsLeft());
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0 || deadline.passed()) return std::nullopt;
            const ssize_t count = ::read(environment.inputDescriptor, chunk, sizeof chunk);
            if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (count < 0) return std::nullopt;
            if (count == 0) return bytes;
            bytes.append(chunk, static_cast<std::size_t>(count));
            if (bytes.size() > maximumInputBytes) return std::nullopt;
            if (end.reached(std::string_view(chunk, static_cast<std::size_t>(count)))) {
                bytes.resize(end.length());
                return bytes;
            }
        }
    }
    std::istream* in = environment.input;
    if (in == nullptr) return std::nullopt;
    while (*in) {
        in->read(chunk, sizeof chunk);
        const auto count = static_cast<std::size_t>(in->gcount());
        bytes.append(chunk, count);
        if (bytes.size() > maximumInputBytes) return std::nullopt;
        if (end.reached(std::string_view(chunk, count))) {
            bytes.resize(end.length());
            return bytes;
        }
    }
    if (in->bad()) return std::nullopt;
    return bytes;
}

std::string_view lifecycle(HookEvent event) {
    switch (event) {
        case HookEvent::sessionStart:
            return "started";
        case HookEvent::userPromptSubmit:
            return "working";
        case HookEvent::stop:
            return "idle";
        case HookEvent::sessionEnd:
            return "ended";
    }
    return {};
}

std::string hookableIDs() {
    std::string ids;
    for (const auto& manifest : ProviderCatalog::visible(ProviderRegion::cn)) {
        if (!manifest.hookSurface) continue;
        if (!ids.empty()) ids += " | ";
        ids += manifest.id;
    }
    return ids;
}

// One run of the command over one event: the stores it opened and what it learnt.
class EventRun {
public:
    EventRun(const AgentProviderManifest& manifest, Input input, CommandEnvironment& environment,
             const Services& services, const EventDeadline& deadline)
        : manifest_(manifest),
          input_(std::move(input)),
          environment_(environment),
          services_(services),
          deadline_(deadline),
          markers_(HookMarkers::contractDirectory(environment), environment.now) {}

    int run();
    // Hands the stores to the end of the process, which closes their files at once: closing them
    // one by one unmaps each file and its shared index separately, which costs a hook process more
    // than its reads. Everything they wrote is committed by then.
    void leaveStoresToExit();

private:
    CollabStore& collab() { return *sharedCollab(); }
    const std::shared_ptr<CollabStore>& sharedCollab() {
        if (!collab_) {
            collab_ = std::make_shared<CollabStore>(collabStoreDirectoryURL(environment_), CollabStoreRole::cliAppend,
                                                    sessionIsAlive);
            // Every prompt waits for this process. A lease, a lifecycle or a confirmation lost to a
            // power cut is written again by the next event, or the annotation is offered again.
            collab_->relaxCommitFlush();
        }
        return collab_;
    }

    std::optional<std::string> registerSession();
    UnreadSelection unread();
    std::vector<HookContext::ExternalChange> externalChanges();
    std::optional<std::string> handoverPreface(const std::vector<Annotation>& unread);
    std::optional<std::string> contract(bool reviewEnabled, const UnreadSelection& selection) const;
    int sessionStart(bool reviewEnabled);
    // The answer in the client's dialect and a line feed, written whole; false when it did not all
    // reach standard output, and when the deadline had passed before it began: the client may have
    // given up on this process by then, and what the answer would record must not be recorded.
    bool print(const std::string& text) const;
    // Whether a step may still begin: past the deadline the hook answers nothing more. What a
    // printed answer stands for is recorded even so, as the client has it whole.
    bool inTime() const { return !deadline_.passed(); }
    void noticeMismatch() const;

    const AgentProviderManifest& manifest_;
    Input input_;
    CommandEnvironment& environment_;
    const Services& services_;
    const EventDeadline& deadline_;
    HookMarkers markers_;
    std::shared_ptr<AnnotationStore> annotations_;
    std::shared_ptr<CollabStore> collab_;
    std::optional<std::string> storeSessionID_;
    std::optional<std::string> markerSessionID_;
};

void EventRun::leaveStoresToExit() {
    // Reachable from here until the process ends, and never destroyed.
    static auto* const kept = new std::vector<std::shared_ptr<void>>();
    if (annotations_) kept->push_back(std::move(annotations_));
    if (collab_) kept->push_back(std::move(collab_));
}

std::optional<std::string> EventRun::registerSession() {
    try {
        if (!collab().databaseExists()) return std::nullopt;
        const double now = environment_.now();
        auto ancestor =
            ProcessLiveness::clientAncestor(static_cast<std::int32_t>(::getppid()),
                                            manifest_.binaryName.value_or(manifest_.id), ProcessLiveness::callerDepth);
        std::optional<std::string> vendorSessionID = input_.clientSessionID;
        if (vendorSessionID && vendorSessionID->empty()) vendorSessionID.reset();
        if (!vendorSessionID && !ancestor) return std::nullopt;
        std::optional<double> endedAt;
        if (input_.event == HookEvent::sessionEnd) endedAt = now;
        auto resolved = collab().resolveSession({
            .provider = manifest_.id,
            .vendorSessionID = vendorSessionID,
            .clientPID = ancestor ? std::optional(ancestor->pid) : std::nullopt,
            .pidStartedAt = ancestor ? std::optional(ancestor->startedAt) : std::nullopt,
            .cwd = input_.cwd,
            .lifecycle = std::string(lifecycle(input_.event)),
            .endedAt = endedAt,
            .at = now,
            .renewLeases = input_.event == HookEvent::userPromptSubmit || input_.event == HookEvent::stop,
        });
        return resolved.sessionID;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

UnreadSelection EventRun::unread() {
    // A database that cannot be looked at counts as no database here: the hook never stands in the
    // way of the person's turn.
    if (!annotations_) {
        if (auto opened = openAnnotationStoreIfPresent(environment_)) annotations_ = std::move(opened.value());
    }
    if (!annotations_ || !services_.unreadSelection) return {};
    const double deadline = environment_.now() + unreadBudgetSeconds;
    std::optional<UnreadSelection> selection;
    try {
        selection = services_.unreadSelection(CollabDeliveryLedger(annotations_, sharedCollab()), input_.cwd,
                                              manifest_.id, unreadLimit);
    } catch (const std::exception&) {
        return {};
    }
    // A late selection is dropped rather than holding the person's turn any longer next time too.
    if (!selection || !(environment_.now() < deadline)) return {};
    return std::move(*selection);
}

std::vector<HookContext::ExternalChange> EventRun::externalChanges() {
    std::vector<HookContext::ExternalChange> changes;
    try {
        if (!collab().databaseExists()) return changes;
        for (auto& change :
             collab().unregisteredExternalChanges(input_.cwd, environment_.now() - externalChangeWindowSeconds)) {
            changes.push_back({std::move(change.path), change.count});
        }
    } catch (const std::exception&) {
        changes.clear();
    }
    return changes;
}

std::optional<std::string> EventRun::handoverPreface(const std::vector<Annotation>& unread) {
    if (unread.empty()) return std::nullopt;
    try {
        if (!collab().databaseExists()) return std::nullopt;
        auto task = collab().defaultRoundTarget(unread.front().document.path);
        if (!task) return std::nullopt;
        auto handover = collab().taskHandover(*task, storeSessionID_);
        if (!handover) return std::nullopt;
        return CollabProtocol::renderHandoverPreface(*handover, CollabDataFence());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> EventRun::contract(bool reviewEnabled, const UnreadSelection& selection) const {
    return CollabProtocol::renderSessionContract(PresentationSwitch().isEnabled(), reviewEnabled,
                                                 static_cast<std::int64_t>(selection.matched.size()),
                                                 selection.otherCount, input_.clientSessionID, manifest_.id);
}

bool EventRun::print(const std::string& text) const {
    const std::string answer = HookAnswer::adapt(text, manifest_.hookDialect, input_.event) + "\n";
    if (!inTime()) return false;
    // From its first byte on, the answer is written whole however late the client reads it: cut
    // short it would not be JSON, and the client's own time limit bounds the write. The process
    // ends only past the deadline, and past it no answer is begun.
    const ExitTimer::Hold whole;
    return whole.held() && environment_.output->tryWrite(answer);
}

void EventRun::noticeMismatch() const {
    if (!services_.mismatchNotice || environment_.arguments.empty()) return;
    std::error_code error;
    auto path = std::filesystem::weakly_canonical(environment_.absolute(environment_.arguments.front()), error);
    if (error) return;
    if (auto notice = services_.mismatchNotice(path.string())) environment_.error->write(*notice + "\n");
}

int EventRun::sessionStart(bool reviewEnabled) {
    UnreadSelection selection;
    if (reviewEnabled) selection = unread();
    HookAnswer::Facts facts;
    facts.event = HookEvent::sessionStart;
    facts.stopHookActive = input_.stopHookActive;
    facts.clientSessionID = input_.clientSessionID;
    facts.unread = std::move(selection.matched);
    facts.otherCount = selection.otherCount;
    facts.defaultOpen = PresentationSwitch().isEnabled();
    facts.reviewEnabled = reviewEnabled;
    facts.providerID = manifest_.id;
    auto answer = HookAnswer::build(facts);
    if (answer.text && !answer.text->empty()) print(*answer.text);
    noticeMismatch();
    return 0;
}

int EventRun::run() {
    const bool reviewEnabled = ReviewSwitch().isEnabled();
    auto registered = registerSession();
    storeSessionID_ = registered ? registered : input_.clientSessionID;
    markerSessionID_ = input_.clientSessionID ? input_.clientSessionID : registered;

    if (input_.event == HookEvent::sessionEnd || !inTime()) return 0;
    if (input_.event == HookEvent::sessionStart) return sessionStart(reviewEnabled);

    const bool contractNeeded = input_.event == HookEvent::userPromptSubmit && manifest_.sessionStartOutputIgnored &&
                                !markers_.sessionMarkerExists(manifest_.id, markerSessionID_);
    if (!reviewEnabled) {
        if (!contractNeeded) return 0;
        auto text = contract(false, {});
        if (!text) return 0;
        std::string answer = HookAnswer::additionalContext(*text);
        // The marker stands for "the agent has the contract", so it follows a whole answer only.
        if (!answer.empty() && print(answer)) {
            markers_.writeSessionMarker(manifest_.id, markerSessionID_);
        }
        return 0;
    }

    UnreadSelection selection = unread();
    std::vector<HookContext::ExternalChange> external;
    if (input_.event == HookEvent::userPromptSubmit &&
        !markers_.externalChangeMarkerExists(manifest_.id, markerSessionID_)) {
        external = externalChanges();
    }
    // A store that held this process up to the deadline leaves nothing worth asking the reader.
    if (!inTime()) return 0;
    std::optional<bool> armed =
        services_.isArmed ? services_.isArmed(storeSessionID_, manifest_.id, environment_) : std::nullopt;
    auto handover = handoverPreface(selection.matched);
    std::optional<std::string> sessionContract;
    if (contractNeeded) sessionContract = contract(true, selection);
    std::optional<std::string> preface;
    if (sessionContract && handover) {
        preface = *sessionContract + "\n" + *handover;
    } else if (sessionContract || handover) {
        preface = sessionContract ? sessionContract : handover;
    }

    HookAnswer::Facts facts;
    facts.event = input_.event;
    facts.stopHookActive = input_.stopHookActive;
    facts.clientSessionID = input_.clientSessionID;
    facts.unread = std::move(selection.matched);
    facts.otherCount = selection.otherCount;
    facts.externalChanges = std::move(external);
    facts.providerID = manifest_.id;
    facts.armed = armed;
    facts.preface = preface;
    auto answer = HookAnswer::build(facts);
    if (!answer.text) return 0;

    // Nothing is recorded for an answer that did not reach the agent whole: its annotations stay
    // unread and its notices are offered again at the next event. One that did is recorded even
    // when the client took it past the deadline.
    if (answer.text->empty() || !print(*answer.text)) return 0;
    if (preface) markers_.writeSessionMarker(manifest_.id, markerSessionID_);
    // The store's waits end by the deadline too: past it a confirmation is written only when the
    // store is free at once, and otherwise rolled back, the annotations offered again.
    if (annotations_ && !answer.deliveredIDs.empty() && services_.confirmDelivery) {
        try {
            services_.confirmDelivery(CollabDeliveryLedger(annotations_, sharedCollab()), answer.deliveredIDs,
                                      manifest_.id, storeSessionID_, environment_.now());
        } catch (const std::exception&) {
            // The annotations are offered again next time; the agent already has this answer.
        }
    }
    if (answer.externalNoticeShown) markers_.writeExternalChangeMarker(manifest_.id, markerSessionID_);
    noticeMismatch();
    return 0;
}

}  // namespace

std::optional<Input> parseInput(std::string_view bytes) {
    // Deep nesting is refused while parsing, before it is built.
    auto parsed = JSONReader::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& object = *parsed;
    auto name = object.find("hook_event_name");
    if (name == object.end() || !name->is_string()) return std::nullopt;
    auto event = fromRawValue<HookEvent>(name->get<std::string>());
    if (!event) return std::nullopt;
    auto cwd = object.find("cwd");
    if (cwd == object.end() || !cwd->is_string() || cwd->get<std::string>().empty()) return std::nullopt;
    Input input;
    input.event = *event;
    input.cwd = cwd->get<std::string>();
    auto active = object.find("stop_hook_active");
    input.stopHookActive = active != object.end() && active->is_boolean() && active->get<bool>();
    auto session = object.find("session_id");
    if (session != object.end() && session->is_string()) input.clientSessionID = session->get<std::string>();
    return input;
}

Services Services::standard() {
    Services services;
    services.unreadSelection = [](const CollabDeliveryLedger& ledger, const std::string& cwd,
                                  const std::string& provider, std::int64_t limit) -> std::optional<UnreadSelection> {
        auto selection = ledger.unreadSelection(cwd, provider, limit);
        if (!selection) return std::nullopt;
        return UnreadSelection{std::move(selection.value().matched), selection.value().otherCount};
    };
    services.confirmDelivery = [](const CollabDeliveryLedger& ledger, const std::vector<std::string>& annotationIDs,
                                  const std::string& provider, const std::optional<std::string>& sessionID, double at) {
        (void)ledger.confirm(annotationIDs, provider, sessionID, CollabDeliveryTransport::hookInject, std::nullopt,
                             std::nullopt, std::nullopt, at);
    };
    services.isArmed = WakeStatusQuery::isArmed;
    services.mismatchNotice = [](const std::string& executablePath) {
        return HookInstallPath::mismatchNotice(executablePath);
    };
    return services;
}

int run(const std::string& providerID, CommandEnvironment& environment, const Services& services) {
    const EventDeadline deadline(services.secondsAllowed);
    std::optional<OverrunWatch> watch;
    const auto overrunAt = deadline.at() + std::chrono::duration_cast<EventClock::duration>(
                                               std::chrono::duration<double>(overrunGraceSeconds));
    if (services.overrun) {
        watch.emplace(overrunAt, services.overrun);
    } else if (environment.endsWithCommand) {
        // Status 0, as for any event past its deadline. Nothing is lost: no answer is begun past
        // the deadline, what it stands for is recorded only after it, and a store transaction cut
        // short is rolled back when the store is next opened, as after a crash. An answer being
        // written then is not cut: the process is left to finish it and what follows, bound by
        // the client's own time limit and by the store waits, which end at once past the
        // deadline. A timer that cannot be set leaves only the process's own waits bound.
        (void)ExitTimer::arm(overrunAt, 0);
    }
    // A hook process lives for one event (a test's process does not). What it frees stays with it instead of going back to
    // the system a block at a time: unmapping and trimming cost more than the whole event's
    // work on a virtual machine, and the exit returns everything at once.
    if (environment.endsWithCommand) {
        ::mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
        // An event with both stores open allocates about 450 KiB: one huge page instead of a
        // hundred small ones, or else those pages backed in one request.
        if (!ProcessMemory::heapOnHugePage()) ProcessMemory::backHeap(448 * 1024);
    }
    std::optional<AgentProviderManifest> manifest = ProviderCatalog::manifest(providerID);
    if (manifest && !manifest->regions.contains(ProviderRegion::cn)) manifest.reset();
    if (!manifest || !manifest->hookSurface) {
        environment.report(hookPrefix, "暂只支持 " + hookableIDs());
        return 1;
    }
    auto bytes = readInput(environment, deadline);
    if (!bytes || bytes->empty()) return 0;
    auto input = parseInput(*bytes);
    if (!input) return 0;
    EventRun event(*manifest, std::move(*input), environment, services, deadline);
    const int status = event.run();
    if (environment.endsWithCommand) event.leaveStoresToExit();
    return status;
}

}  // namespace lirvex::HookCommand
