#pragma once

// Carries the history kept before the collaboration store existed (annotations, registered
// outputs, deliveries into the document inbox) into the store once, as ordinary ledger rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

class CollabStore;
struct Annotation;
struct AnnotationOutput;

namespace CollabMigration {

// A name the reader application may use to remember that the migration ran; the migration itself
// never reads or writes it.
inline constexpr std::string_view markerTaskID = "migration:s2";

// One legacy delivery of a file into the document inbox.
struct DeliveryInput {
    std::string key;
    std::string agent;
    std::string integration;
    double deliveredAt = 0;  // seconds since 1970
    bool confirmedByUser = false;

    friend bool operator==(const DeliveryInput&, const DeliveryInput&) = default;
};

struct Report {
    std::int64_t annotationsMigrated = 0;
    std::int64_t outputsMigrated = 0;
    std::int64_t deliveriesMigrated = 0;
    std::int64_t skippedExisting = 0;  // records of all three kinds whose row was already stored

    friend bool operator==(const Report&, const Report&) = default;
};

// Writes every annotation as a human message of the document's task "doc:" + path in the
// annotation's thread, every output as an "output_registered" action of that task and every
// delivery as an "inbox_delivery" action of the task "inbox". Every row has a fixed identity
// derived from its record, so a second run writes nothing and counts everything as skipped.
//
// The input is checked whole before anything is written: an annotation identifier that is not a
// UUID or a time that is not a number in range refuses the run with `writeFailed`. Otherwise it
// throws the first CollabStoreError of the store; rows written before it stay (each is its own
// transaction) and a later run skips them. Writing annotations needs the role `app`.
Report run(const std::vector<Annotation>& annotations, const std::vector<AnnotationOutput>& outputs,
           const std::vector<DeliveryInput>& deliveries, CollabStore& store);

// The message identifier of an annotation: a ULID whose time part is `createdAt` (0 before 1970)
// and whose other 80 bits come from SplitMix64 seeded with the two halves of the UUID's bytes
// XORed together. None when `annotationID` is not a UUID.
std::optional<std::string> stableMessageID(std::string_view annotationID, double createdAt);

}  // namespace CollabMigration
}  // namespace lirvex
