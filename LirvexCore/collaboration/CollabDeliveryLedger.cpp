/*
 * Filters delivered annotations down to those whose collaboration thread is still pending for a
 * provider, and writes the delivery rows that change that answer. The three unread queries build a
 * paging request and pass it to walkDelivered. walkDelivered resumes from the provider's settled
 * mark in the collaboration store and lets the annotation store page through delivered rows,
 * calling pendingIDs on each page. keepPending maps the items to canonical thread identifiers and
 * asks pendingThreads once per list, and every read path counts all candidates as pending when the
 * collaboration store is absent or throws. attempt, confirm and fail all go through record, which
 * writes every row in one appendDeliveries call.
 */
#include "LirvexCore/collaboration/CollabDeliveryLedger.h"

#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/foundation/UUID.h"

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>

namespace lirvex {

namespace {

using Paging = AnnotationStore::DeliveredPaging;

// The page size is always candidateLimit whatever the caller asks for; only `wanted` follows the
// limit, clamped so that a limit of 0 or -5 still asks for one unread annotation.
Paging paging(Paging::Scope scope, std::string_view directory, const std::optional<std::string>& agent,
              std::int64_t limit) {
    Paging result;
    result.scope = scope;
    result.directory = std::string(directory);
    result.agent = agent;
    result.pageSize = CollabDeliveryLedger::candidateLimit;
    result.wanted = std::max<std::int64_t>(limit, 1);
    return result;
}

}  // namespace

CollabDeliveryLedger::CollabDeliveryLedger(std::shared_ptr<AnnotationStore> annotations,
                                           std::shared_ptr<CollabStore> collab)
    : annotations(std::move(annotations)), collab(std::move(collab)) {}

// An identifier that is not a UUID at all comes back unchanged, so it serves as its own thread key
// rather than being dropped.
std::string CollabDeliveryLedger::threadID(std::string_view annotationID) {
    // The store's reads hand over canonical identifiers already; the selection asks for thousands.
    if (UUID::isCanonical(annotationID)) return std::string(annotationID);
    return UUID::canonical(annotationID).value_or(std::string(annotationID));
}

// Position i of the asked thread list always corresponds to item i of `list`, which is what lets
// the final loop keep items by index; each item is tested on its own, so duplicates survive or
// vanish together with their thread.
template <class T, class IDOf>
std::vector<T> CollabDeliveryLedger::keepPending(const std::vector<T>& list, IDOf idOf,
                                                 const std::optional<std::string>& provider) const {
    if (list.empty()) return {};
    std::vector<std::string> threads;
    // Points either at the local mapped list or at the input itself, so the rest of the method
    // reads one list without copying the input.
    const std::vector<std::string>* asked = &threads;
    // Only a list of strings can stand for its own threads; an Annotation list is always mapped
    // through idOf.
    if constexpr (std::is_same_v<T, std::string>) {
        // A list of canonical identifiers (what the store's walks hand over) is its own list of
        // threads; the walks ask about thousands at a time.
        if (std::all_of(list.begin(), list.end(), [](const std::string& id) { return UUID::isCanonical(id); })) {
            asked = &list;
        }
    }
    // One non-canonical identifier anywhere in the list is enough to map the whole list.
    if (asked == &threads) {
        threads.reserve(list.size());
        for (const auto& item : list) threads.push_back(threadID(idOf(item)));
    }
    auto pendingSet = pendingThreads(*asked, provider);
    // No answer from the store means every item counts as pending, so the input comes back whole.
    if (!pendingSet) return list;
    std::vector<T> kept;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (pendingSet->count((*asked)[i])) kept.push_back(list[i]);
    }
    return kept;
}

// The existence check comes first because querying would open, and so create, the store file; any
// query error is turned into "no answer" as well.
std::optional<std::set<std::string>> CollabDeliveryLedger::pendingThreads(
    const std::vector<std::string>& threadIDs, const std::optional<std::string>& provider) const {
    // Opening the store would create it; a store nobody wrote has confirmed nothing.
    if (!collab->databaseExists()) return std::nullopt;
    try {
        return collab->pendingThreadIDs(threadIDs, provider);
    } catch (const std::exception&) {
        // Delivering again beats losing an annotation.
        return std::nullopt;
    }
}

std::vector<std::string> CollabDeliveryLedger::pendingIDs(const std::vector<std::string>& ids,
                                                          const std::optional<std::string>& provider) const {
    // Identifiers are their own key, so the extractor returns the string it is given.
    return keepPending(ids, [](const std::string& id) -> const std::string& { return id; }, provider);
}

std::vector<Annotation> CollabDeliveryLedger::pending(const std::vector<Annotation>& list,
                                                      const std::optional<std::string>& provider) const {
    // Annotations are keyed by their id field, which keepPending then canonicalises.
    return keepPending(list, [](const Annotation& annotation) -> const std::string& { return annotation.id; },
                       provider);
}

Result<AnnotationStore::DeliveredPages, AnnotationStoreError> CollabDeliveryLedger::walkDelivered(
    AnnotationStore::DeliveredPaging request, const std::optional<std::string>& provider) const {
    // The walk starts after the provider's settled mark. The epoch is read before any pending
    // test, so a mark made from these tests carries the epoch of facts no newer than theirs.
    // No provider (a confirmation to anyone counts) takes the empty text's place among the
    // marks; the empty provider itself asks a narrower question and goes without.
    std::optional<CollabStore::SettledMarkRead> marks;
    bool withoutMarks = false;
    const std::string database = annotations->databaseURL().string();
    // The comparison is false only for a provider holding the empty text: a missing provider and
    // any non-empty one both read a mark, the missing one under the empty text's key.
    if (provider != std::string() && collab->databaseExists()) {
        try {
            marks = collab->settledMark(provider.value_or(""), database);
        } catch (const std::exception&) {
            // A file without the marks: the walk starts at the beginning.
            withoutMarks = true;
        }
    }
    // Without a mark read, the walk starts at the beginning of the delivered rows.
    if (marks) request.resumeAfter = marks->mark;
    // The annotation store calls this filter once per page it reads, so each page is one pending
    // query against the collaboration store.
    auto pages = annotations->deliveredPagesSync(
        request, [&](const std::vector<std::string>& page) { return pendingIDs(page, provider); });
    // A mark is written back only when the walk settled rows up to a new point, stamped with the
    // epoch read before any pending test; an unchanged mark costs no write.
    if (pages && marks && pages->settledThrough && pages->settledThrough != marks->mark) {
        try {
            collab->storeSettledMark(provider.value_or(""), database, *pages->settledThrough, marks->epoch);
        } catch (const std::exception&) {
            // Only a shortcut: the next walk starts further back.
        }
    } else if (pages && withoutMarks && pages->settledThrough) {
        // The first mark there is to keep: the file gains the marks now, and the walks after
        // this one keep theirs.
        try {
            // A failure is ignored: the next walk again falls back to starting at the beginning.
            collab->addSettledMarks();
        } catch (const std::exception&) {
        }
    }
    return pages;
}

Result<CollabDeliveryLedger::UnreadSelection, AnnotationStoreError> CollabDeliveryLedger::unreadSelection(
    std::string_view directory, const std::optional<std::string>& provider, std::int64_t limit) const {
    // For a selection the provider doubles as the agent whose addressed annotations are in scope,
    // and up to otherLimit out-of-scope identifiers are looked at.
    auto request = paging(Paging::Scope::selection, directory, provider, limit);
    request.otherLimit = otherLimit;
    auto pages = walkDelivered(std::move(request), provider);
    if (!pages) return failure(pages.error());
    UnreadSelection selection;
    selection.matched = std::move(pages->kept);
    // Counts only the out-of-scope identifiers the walk handed back, so it never exceeds what the
    // walk looked at.
    selection.otherCount = static_cast<std::int64_t>(pages->outOfScopeIDs.size());
    return selection;
}

Result<std::vector<Annotation>, AnnotationStoreError> CollabDeliveryLedger::unreadAnnotationsUnderDirectory(
    std::string_view directory, const std::optional<std::string>& provider, std::int64_t limit) const {
    // A directory scope addresses no agent; the provider still decides which threads count as
    // pending.
    auto pages = walkDelivered(paging(Paging::Scope::underDirectory, directory, std::nullopt, limit), provider);
    if (!pages) return failure(pages.error());
    return std::move(pages->kept);
}

Result<std::vector<Annotation>, AnnotationStoreError> CollabDeliveryLedger::unreadAnnotationsForAgent(
    const std::string& agent, const std::optional<std::string>& provider, std::int64_t limit) const {
    // An agent scope ignores the directory, so it passes an empty one.
    auto pages = walkDelivered(paging(Paging::Scope::forAgent, {}, agent, limit), provider);
    if (!pages) return failure(pages.error());
    return std::move(pages->kept);
}

Result<Unit, CollabStoreError> CollabDeliveryLedger::record(
    const std::vector<std::string>& annotationIDs, const std::optional<std::string>& provider,
    const std::optional<std::string>& sessionID, CollabDeliveryTransport transport,
    const std::optional<std::string>& roundID, const std::optional<std::string>& taskID, CollabDeliveryKind kind,
    const std::optional<std::string>& receipt, std::optional<double> nextAttemptAt, double at) const {
    // An empty list returns success before touching the store, so it opens nothing and writes no
    // transaction.
    if (annotationIDs.empty()) return Unit{};
    std::vector<std::string> threads;
    threads.reserve(annotationIDs.size());
    // Rows are keyed by thread, so every identifier is canonicalised the same way the pending
    // queries canonicalise theirs.
    for (const auto& id : annotationIDs) threads.push_back(threadID(id));
    try {
        collab->appendDeliveries(threads,
                                 {.roundID = roundID,
                                  .taskID = taskID,
                                  .sessionID = sessionID,
                                  .provider = provider,
                                  .transport = transport,
                                  .kind = kind,
                                  .receipt = receipt,
                                  .nextAttemptAt = nextAttemptAt,
                                  .at = at});
    } catch (const CollabStoreError& error) {
        // Store errors pass through as they are; any other exception becomes writeFailed carrying
        // its message.
        return failure(error);
    } catch (const std::exception& error) {
        return failure(CollabStoreError::writeFailed(error.what()));
    }
    return Unit{};
}

Result<Unit, CollabStoreError> CollabDeliveryLedger::attempt(const std::vector<std::string>& annotationIDs,
                                                             const std::optional<std::string>& provider,
                                                             const std::optional<std::string>& sessionID,
                                                             CollabDeliveryTransport transport,
                                                             const std::optional<std::string>& roundID,
                                                             const std::optional<std::string>& taskID,
                                                             double at) const {
    // An attempt carries neither a receipt nor a retry time.
    return record(annotationIDs, provider, sessionID, transport, roundID, taskID, CollabDeliveryKind::attempted,
                  std::nullopt, std::nullopt, at);
}

Result<Unit, CollabStoreError> CollabDeliveryLedger::confirm(
    const std::vector<std::string>& annotationIDs, const std::optional<std::string>& provider,
    const std::optional<std::string>& sessionID, CollabDeliveryTransport transport,
    const std::optional<std::string>& roundID, const std::optional<std::string>& taskID,
    const std::optional<std::string>& receipt, double at) const {
    // Only a confirmation carries the transport's receipt.
    return record(annotationIDs, provider, sessionID, transport, roundID, taskID, CollabDeliveryKind::confirmed,
                  receipt, std::nullopt, at);
}

Result<Unit, CollabStoreError> CollabDeliveryLedger::fail(const std::vector<std::string>& annotationIDs,
                                                          const std::optional<std::string>& provider,
                                                          const std::optional<std::string>& sessionID,
                                                          CollabDeliveryTransport transport,
                                                          const std::optional<std::string>& roundID,
                                                          const std::optional<std::string>& taskID,
                                                          std::optional<double> nextAttemptAt, double at) const {
    // Only a failure carries the time of the next attempt, which may itself be absent.
    return record(annotationIDs, provider, sessionID, transport, roundID, taskID, CollabDeliveryKind::failed,
                  std::nullopt, nextAttemptAt, at);
}

}  // namespace lirvex
