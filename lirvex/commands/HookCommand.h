#pragma once

#include "lirvex/commands/HookAnswers.h"
#include "lirvex/shared/CommandEnvironment.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

struct AgentProviderManifest;
struct CollabDeliveryLedger;

// `lirvex hook <client>`: what an agent client's lifecycle hooks run, once per event. It sits on
// the person's path (every prompt waits for it), so every step is bounded and every failure after
// the client check ends quietly with status 0.
namespace HookCommand {

// Standard input is read up to this many bytes; a larger input is not a hook event.
inline constexpr std::size_t maximumInputBytes = 8 * 1024 * 1024;
// How many unread annotations are asked for: one more than are listed, so the list can say that
// more are waiting.
inline constexpr std::int64_t unreadLimit = 11;
// Seconds the unread selection may take, by the command's clock; a later result is dropped.
inline constexpr double unreadBudgetSeconds = 0.3;
// External changes are looked up this many seconds back.
inline constexpr double externalChangeWindowSeconds = 1800;
// Seconds that all of one event's work may take, reading the input included; past them the hook
// begins no answer and records nothing, as on any other failure. The installer gives every client's
// hook 5 seconds, and those also pay for the program's start and end on a busy machine. They bind
// the whole hook process, not only the waits the command makes itself. An answer begun before them
// is written whole however late the client reads it, and then recorded.
inline constexpr double deadlineSeconds = 3.0;
// A wait inside a library does not look at the deadline (the database's own retries while another
// process holds its shared index locked last about 10 seconds), and would keep the client waiting
// past its limit: a hook process whose event is still at work this many seconds after the deadline
// ends there, answering nothing, as past the deadline; one writing its answer then is left to
// finish it, the client's own time limit bounding it from there.
inline constexpr double overrunGraceSeconds = 0.5;

struct Input {
    HookEvent event = HookEvent::userPromptSubmit;
    std::string cwd;
    bool stopHookActive = false;
    std::optional<std::string> clientSessionID;

    friend bool operator==(const Input&, const Input&) = default;
};

// Nothing for bytes that are not a JSON object with a known "hook_event_name" and a non-empty
// "cwd".
std::optional<Input> parseInput(std::string_view bytes);

struct UnreadSelection {
    std::vector<Annotation> matched;
    std::int64_t otherCount = 0;
};

// The outside parts the command calls, replaceable by tests.
struct Services {
    // The annotations still unread under `cwd` for the provider; nothing when the selection failed.
    std::function<std::optional<UnreadSelection>(const CollabDeliveryLedger& ledger, const std::string& cwd,
                                                 const std::string& provider, std::int64_t limit)>
        unreadSelection;
    // Records the listed annotations as handed to the agent.
    std::function<void(const CollabDeliveryLedger& ledger, const std::vector<std::string>& annotationIDs,
                       const std::string& provider, const std::optional<std::string>& sessionID, double at)>
        confirmDelivery;
    std::function<std::optional<bool>(const std::optional<std::string>& sessionID, const std::string& provider,
                                      const CommandEnvironment& environment)>
        isArmed;
    // The notice that the hook runs another program than the installed one; nothing when it does not.
    std::function<std::optional<std::string>(const std::string& executablePath)> mismatchNotice;
    // How long the event's work may take, by the steady clock; the store waits of the process end
    // by then too, and the hook's own process ends `overrunGraceSeconds` later if the work has not
    // (unless it is writing its answer then).
    // Tests shorten it to meet a held store quickly, and lengthen it where they expect an answer on
    // a machine of any load.
    double secondsAllowed = deadlineSeconds;
    // Done, from a thread of its own, instead of ending the process when the event's work is still
    // running `overrunGraceSeconds` after the deadline, while the work goes on. Left empty, the
    // hook's own process ends there with status 0 (from a timer signal, which starts no thread), and
    // a test's process, which must never end that way, is not watched.
    std::function<void()> overrun;

    static Services standard();
};

int run(const std::string& providerID, CommandEnvironment& environment,
        const Services& services = Services::standard());

}  // namespace HookCommand
}  // namespace lirvex
