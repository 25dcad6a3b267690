/*
 * Declares the closed sets of values that the collaboration ledger's text columns and writer roles
 * may take. For each enum there is a RawValueTable specialization whose `cases` array lists every
 * enumerator once, in declaration order, paired with its exact text. An enum and its table must be
 * edited together: a case without a pair has no spelling. The spellings follow no single rule.
 * Most are snake_case, but the store-role and binding-resolution tables keep the camelCase case
 * names, so a new spelling has to be copied from its neighbours rather than derived.
 */
#pragma once

// The closed vocabularies of the ledger's text columns and the store's writer roles.
#include "LirvexCore/foundation/RawValue.h"

#include <array>
#include <string_view>
#include <utility>

namespace lirvex {

// Who writes through a store object: the reader application, or a command-line process.
enum class CollabStoreRole { app, cliAppend };

// `actions.kind`.
enum class CollabActionKind {
    // There are fourteen kinds, and each has exactly one pair in the action-kind table below, so a
    // kind added here needs a matching pair there.
    roundSubmitted,
    baselineCaptured,
    changeRecorded,
    ack,
    taskDeclared,
    taskClaimed,
    taskAccepted,
    threadClosed,
    outputRegistered,
    inboxDelivery,
    disposition,
    taskReleased,
    taskReassigned,
    leaseRenewed,
};

// `messages.author_kind`.
enum class CollabAuthorKind { human, agent, system };

// `messages.state`.
enum class CollabMessageState { draft, sent, stale };

// `sessions.state`.
enum class CollabSessionLifecycle { started, working, idle, armed, ended };

// `deliveries.transport`.
enum class CollabDeliveryTransport { arm, push, hookInject, pull };

// `deliveries.kind`.
enum class CollabDeliveryKind { attempted, confirmed, failed };

// How a document's identifier was found when it was bound to a path.
enum class CollabDocBindingResolution { matchedPath, reboundByFileID, reboundByHash, created };

// Role spellings are the enumerator names as written, so `cliAppend` is spelled "cliAppend", not
// the snake_case form that the action-kind table would use.
template <>
struct RawValueTable<CollabStoreRole> {
    static constexpr std::array cases{
        std::pair{CollabStoreRole::app, std::string_view("app")},
        std::pair{CollabStoreRole::cliAppend, std::string_view("cliAppend")},
    };
};

// All fourteen action kinds appear in enum order, each spelled in snake_case; `taskReassigned`,
// for example, is "task_reassigned".
template <>
struct RawValueTable<CollabActionKind> {
    static constexpr std::array cases{
        std::pair{CollabActionKind::roundSubmitted, std::string_view("round_submitted")},
        std::pair{CollabActionKind::baselineCaptured, std::string_view("baseline_captured")},
        std::pair{CollabActionKind::changeRecorded, std::string_view("change_recorded")},
        std::pair{CollabActionKind::ack, std::string_view("ack")},
        std::pair{CollabActionKind::taskDeclared, std::string_view("task_declared")},
        std::pair{CollabActionKind::taskClaimed, std::string_view("task_claimed")},
        std::pair{CollabActionKind::taskAccepted, std::string_view("task_accepted")},
        std::pair{CollabActionKind::threadClosed, std::string_view("thread_closed")},
        std::pair{CollabActionKind::outputRegistered, std::string_view("output_registered")},
        std::pair{CollabActionKind::inboxDelivery, std::string_view("inbox_delivery")},
        std::pair{CollabActionKind::disposition, std::string_view("disposition")},
        std::pair{CollabActionKind::taskReleased, std::string_view("task_released")},
        std::pair{CollabActionKind::taskReassigned, std::string_view("task_reassigned")},
        std::pair{CollabActionKind::leaseRenewed, std::string_view("lease_renewed")},
    };
};

template <>
struct RawValueTable<CollabAuthorKind> {
    static constexpr std::array cases{
        std::pair{CollabAuthorKind::human, std::string_view("human")},
        std::pair{CollabAuthorKind::agent, std::string_view("agent")},
        std::pair{CollabAuthorKind::system, std::string_view("system")},
    };
};

template <>
struct RawValueTable<CollabMessageState> {
    static constexpr std::array cases{
        std::pair{CollabMessageState::draft, std::string_view("draft")},
        std::pair{CollabMessageState::sent, std::string_view("sent")},
        std::pair{CollabMessageState::stale, std::string_view("stale")},
    };
};

// Every lifecycle case is a single lowercase word, so each spelling equals its case name. The
// author-kind, message-state and delivery-kind tables follow the same pattern.
template <>
struct RawValueTable<CollabSessionLifecycle> {
    static constexpr std::array cases{
        std::pair{CollabSessionLifecycle::started, std::string_view("started")},
        std::pair{CollabSessionLifecycle::working, std::string_view("working")},
        std::pair{CollabSessionLifecycle::idle, std::string_view("idle")},
        std::pair{CollabSessionLifecycle::armed, std::string_view("armed")},
        std::pair{CollabSessionLifecycle::ended, std::string_view("ended")},
    };
};

// Only `hookInject` needs a distinct spelling, "hook_inject"; the other three transports are one
// word and read the same as their case names.
template <>
struct RawValueTable<CollabDeliveryTransport> {
    static constexpr std::array cases{
        std::pair{CollabDeliveryTransport::arm, std::string_view("arm")},
        std::pair{CollabDeliveryTransport::push, std::string_view("push")},
        std::pair{CollabDeliveryTransport::hookInject, std::string_view("hook_inject")},
        std::pair{CollabDeliveryTransport::pull, std::string_view("pull")},
    };
};

template <>
struct RawValueTable<CollabDeliveryKind> {
    static constexpr std::array cases{
        std::pair{CollabDeliveryKind::attempted, std::string_view("attempted")},
        std::pair{CollabDeliveryKind::confirmed, std::string_view("confirmed")},
        std::pair{CollabDeliveryKind::failed, std::string_view("failed")},
    };
};

// Like the role table, this one keeps camelCase spellings, so `reboundByFileID` is stored as
// "reboundByFileID".
template <>
struct RawValueTable<CollabDocBindingResolution> {
    static constexpr std::array cases{
        std::pair{CollabDocBindingResolution::matchedPath, std::string_view("matchedPath")},
        std::pair{CollabDocBindingResolution::reboundByFileID, std::string_view("reboundByFileID")},
        std::pair{CollabDocBindingResolution::reboundByHash, std::string_view("reboundByHash")},
        std::pair{CollabDocBindingResolution::created, std::string_view("created")},
    };
};

}  // namespace lirvex
