#pragma once

#include "LirvexCore/annotations/Annotation.h"
#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/annotations/AnnotationStoreError.h"
#include "LirvexCore/collab-store/CollabStoreError.h"
#include "LirvexCore/collab-store/CollabVocabulary.h"
#include "LirvexCore/foundation/Result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

class CollabStore;

// Which delivered annotations an agent client has not received yet, and the records of handing
// them over. Joins the annotation store (what the person sent) with the collaboration store (the
// threads and the delivery rows); keeps no state of its own. Reads fail towards delivering again:
// a missing collaboration store or a failed pending query counts every candidate as unread.
//
// Must not be called from work already running on either store's queue.
struct CollabDeliveryLedger {
    // Delivered annotations of the caller's own scope read in the first page; later pages are larger.
    static constexpr std::int64_t candidateLimit = 500;
    // Identifiers of delivered annotations outside the caller's scope read at most.
    static constexpr std::int64_t otherLimit = 2000;

    struct UnreadSelection {
        std::vector<Annotation> matched;  // oldest first
        std::int64_t otherCount = 0;      // unread annotations outside the scope, of those looked at

        friend bool operator==(const UnreadSelection&, const UnreadSelection&) = default;
    };

    std::shared_ptr<AnnotationStore> annotations;
    std::shared_ptr<CollabStore> collab;

    CollabDeliveryLedger(std::shared_ptr<AnnotationStore> annotations, std::shared_ptr<CollabStore> collab);

    // The thread identifier of an annotation: its UUID in canonical upper-case form.
    static std::string threadID(std::string_view annotationID);

    // In scope: addressed to the provider wherever it lies, or addressed to nobody and under the
    // directory. The scope is read on, oldest first, a page of `candidateLimit` at a time, until
    // max(limit, 1) unread ones are found or every delivered annotation was read.
    Result<UnreadSelection, AnnotationStoreError> unreadSelection(std::string_view directory,
                                                                  const std::optional<std::string>& provider,
                                                                  std::int64_t limit) const;
    // The unread delivered annotations whose document lies under the directory.
    Result<std::vector<Annotation>, AnnotationStoreError> unreadAnnotationsUnderDirectory(
        std::string_view directory, const std::optional<std::string>& provider, std::int64_t limit) const;
    // The unread delivered annotations addressed to the agent.
    Result<std::vector<Annotation>, AnnotationStoreError> unreadAnnotationsForAgent(
        const std::string& agent, const std::optional<std::string>& provider, std::int64_t limit) const;

    // The annotations still pending for the provider, in the given order (duplicates stay).
    std::vector<Annotation> pending(const std::vector<Annotation>& annotations,
                                    const std::optional<std::string>& provider) const;

    // One delivery row per identifier, in order, in one transaction; an empty list writes nothing.
    Result<Unit, CollabStoreError> attempt(const std::vector<std::string>& annotationIDs,
                                           const std::optional<std::string>& provider,
                                           const std::optional<std::string>& sessionID,
                                           CollabDeliveryTransport transport,
                                           const std::optional<std::string>& roundID,
                                           const std::optional<std::string>& taskID, double at) const;
    Result<Unit, CollabStoreError> confirm(const std::vector<std::string>& annotationIDs,
                                           const std::optional<std::string>& provider,
                                           const std::optional<std::string>& sessionID,
                                           CollabDeliveryTransport transport,
                                           const std::optional<std::string>& roundID,
                                           const std::optional<std::string>& taskID,
                                           const std::optional<std::string>& receipt, double at) const;
    Result<Unit, CollabStoreError> fail(const std::vector<std::string>& annotationIDs,
                                        const std::optional<std::string>& provider,
                                        const std::optional<std::string>& sessionID,
                                        CollabDeliveryTransport transport, const std::optional<std::string>& roundID,
                                        const std::optional<std::string>& taskID,
                                        std::optional<double> nextAttemptAt, double at) const;

private:
    // The walk of the delivered rows with the pending filter, from the provider's settled mark
    // when it still holds; leaves the mark at the end of the run of rows found settled.
    Result<AnnotationStore::DeliveredPages, AnnotationStoreError> walkDelivered(
        AnnotationStore::DeliveredPaging request, const std::optional<std::string>& provider) const;
    // The thread identifiers among `threadIDs` that are pending; none means every one is.
    std::optional<std::set<std::string>> pendingThreads(const std::vector<std::string>& threadIDs,
                                                        const std::optional<std::string>& provider) const;
    // The items whose thread is pending, in order.
    template <class T, class IDOf>
    std::vector<T> keepPending(const std::vector<T>& list, IDOf idOf, const std::optional<std::string>& provider) const;
    // The identifiers that are pending, in order.
    std::vector<std::string> pendingIDs(const std::vector<std::string>& ids,
                                        const std::optional<std::string>& provider) const;
    Result<Unit, CollabStoreError> record(const std::vector<std::string>& annotationIDs,
                                          const std::optional<std::string>& provider,
                                          const std::optional<std::string>& sessionID,
                                          CollabDeliveryTransport transport, const std::optional<std::string>& roundID,
                                          const std::optional<std::string>& taskID, CollabDeliveryKind kind,
                                          const std::optional<std::string>& receipt,
                                          std::optional<double> nextAttemptAt, double at) const;
};

}  // namespace lirvex
