/*
 * Copies legacy annotations, registered outputs and inbox deliveries into the collaboration store
 * as messages and actions, so that a second run writes nothing new. `run` first passes the whole
 * input through `validate`. It then writes annotations, outputs and deliveries in that order, one
 * store call per record, and counts each as migrated or already present. Every row's identity is
 * derived only from its record. Annotations get a ULID from `stableMessageID`, whose random part
 * comes from a SplitMix64 seeded by the UUID. Outputs and deliveries get dedupe keys built from
 * their identifiers.
 */
#include "LirvexCore/collab-store/CollabMigration.h"

#include "LirvexCore/annotations/AnnotationOutput.h"
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/collab-store/internal/LirvexPackFiles.h"
#include "LirvexCore/foundation/UUID.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace lirvex::CollabMigration {
namespace {

// SplitMix64 as published: the state itself is the seed.
struct SplitMix64 {
    // The only state: each call advances it, so one seed always yields the same sequence of
    // values.
    std::uint64_t state;
    std::uint64_t operator()() {
        // The state moves by a fixed step before mixing, so successive calls never return the
        // state itself.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// Every document's task identifier, e.g. "notes/a.md" becomes "doc:notes/a.md"; annotations and
// outputs of one path share it.
std::string documentTask(const std::string& path) { return "doc:" + path; }

// The canonical upper-case form of a UUID text, or the text itself when it is none.
std::string uuidText(const std::string& id) { return UUID::canonical(id).value_or(id); }

// Bounds the creation time so that its value in milliseconds stays below 2^64.
bool millisecondsInRange(double seconds) { return std::isfinite(seconds) && seconds * 1000.0 < 18446744073709551616.0; }
bool secondsInRange(double seconds) {
    // Bounds delivery times to the signed 64-bit range, which `run` relies on when it truncates
    // them into an `std::int64_t` for the dedupe key.
    return std::isfinite(seconds) && seconds >= -9223372036854775808.0 && seconds < 9223372036854775808.0;
}

// Everything the run cannot turn into a row is refused before the first row is written.
void validate(const std::vector<Annotation>& annotations, const std::vector<AnnotationOutput>& outputs,
              const std::vector<DeliveryInput>& deliveries) {
    // Only annotations have their identifier checked, because `run` dereferences `stableMessageID`
    // without a check.
    for (const auto& annotation : annotations) {
        if (!UUID::canonical(annotation.id)) {
            throw CollabStoreError::writeFailed("无法迁移批注：标识 " + annotation.id + " 不是 UUID");
        }
        if (!millisecondsInRange(annotation.createdAt)) {
            throw CollabStoreError::writeFailed("无法迁移批注 " + annotation.id + "：创建时间超出范围");
        }
    }
    for (const auto& output : outputs) {
        if (!std::isfinite(output.registeredAt)) {
            throw CollabStoreError::writeFailed("无法迁移产出 " + output.id + "：登记时间超出范围");
        }
    }
    for (const auto& delivery : deliveries) {
        if (!secondsInRange(delivery.deliveredAt)) {
            throw CollabStoreError::writeFailed("无法迁移投递 " + delivery.key + "：投递时间超出范围");
        }
    }
}

// Builds the message's anchor payload, recording where it came from; `action`, `agent`, `file_id`
// and `anchor` appear only when the annotation has them.
std::string anchorJSON(const Annotation& annotation) {
    nlohmann::json anchor = {{"migrated_from", "annotation"},
                             {"annotation_id", uuidText(annotation.id)},
                             {"state", rawValue(annotation.state)},
                             {"instruction", annotation.instruction}};
    if (annotation.action) anchor["action"] = rawValue(*annotation.action);
    if (annotation.agent) anchor["agent"] = *annotation.agent;
    if (annotation.document.fileID) anchor["file_id"] = *annotation.document.fileID;
    // A scope without a text anchor leaves the key out rather than writing an empty object.
    if (const auto* quote = annotation.scope.anchor()) {
        anchor["anchor"] = {{"quote", quote->quote},       {"prefix", quote->prefix}, {"suffix", quote->suffix},
                            {"line", quote->line},         {"location", quote->location},
                            {"length", quote->length}};
    }
    return encodePayload(anchor);
}

}  // namespace

// Derives the same message identifier on every call for the same annotation, which lets the store
// recognise a row from an earlier run.
std::optional<std::string> stableMessageID(std::string_view annotationID, double createdAt) {
    auto canonical = UUID::canonical(annotationID);
    if (!canonical) return std::nullopt;
    // Dropping the dashes leaves 32 hex digits, i.e. 16 bytes.
    std::string digits;
    for (char c : *canonical) {
        if (c != '-') digits.push_back(c);
    }
    auto bytes = LirvexPack::bytesFromHex(digits);
    std::uint64_t seed = 0;
    // Byte i of the seed is byte i XOR byte i+8; e.g. bytes 0 and 8 fill the lowest eight bits.
    for (int i = 0; i < 8; ++i) seed |= static_cast<std::uint64_t>((*bytes)[i] ^ (*bytes)[i + 8]) << (8 * i);
    SplitMix64 generator{seed};
    return ULID(createdAt, generator).string();
}

Report run(const std::vector<Annotation>& annotations, const std::vector<AnnotationOutput>& outputs,
           const std::vector<DeliveryInput>& deliveries, CollabStore& store) {
    // Throws before the first store call, so refused input writes no rows at all.
    validate(annotations, outputs, deliveries);
    Report report;
    // Adds one to the kind's migrated count when the row is new, and to `skippedExisting`
    // otherwise.
    auto count = [&report](bool inserted, std::int64_t& migrated) { ++(inserted ? migrated : report.skippedExisting); };

    for (const auto& annotation : annotations) {
        const std::string& path = annotation.document.path;
        // Returns false when a message with this identifier already exists, which happens on any
        // repeat run.
        bool inserted = store.importMessage({
            .id = *stableMessageID(annotation.id, annotation.createdAt),
            .taskID = documentTask(path),
            .docID = path,
            .threadID = uuidText(annotation.id),
            .roundID = std::nullopt,
            .authorKind = "human",
            .authorName = std::nullopt,
            .authorClient = annotation.agent,
            .body = annotation.displayText(),
            .anchorJSON = anchorJSON(annotation),
            .state = annotation.state == AnnotationState::stale ? "stale" : "sent",
            .createdAt = annotation.createdAt,
        });
        count(inserted, report.annotationsMigrated);
    }

    for (const auto& output : outputs) {
        nlohmann::json ids = nlohmann::json::array();
        // Linked identifiers that are not UUIDs are kept as given instead of refusing the output.
        for (const auto& id : output.annotationIDs) ids.push_back(uuidText(id));
        nlohmann::json payload = {{"annotation_ids", std::move(ids)},
                                  {"client", output.client},
                                  {"migrated_from", "output"},
                                  {"path", output.document.path},
                                  {"registered_at", output.registeredAt},
                                  {"summary", output.summary}};
        // The dedupe key depends only on the output's identifier, so the same output is never
        // imported twice.
        bool inserted = store.importAction(documentTask(output.document.path), CollabActionKind::outputRegistered,
                                           encodePayload(payload), "migrate-output:" + uuidText(output.id),
                                           output.registeredAt);
        count(inserted, report.outputsMigrated);
    }

    for (const auto& delivery : deliveries) {
        nlohmann::json payload = {{"agent", delivery.agent},
                                  {"confirmed_by_user", delivery.confirmedByUser},
                                  {"delivered_at", delivery.deliveredAt},
                                  {"integration", delivery.integration},
                                  {"key", delivery.key},
                                  {"migrated_from", "inbox_delivery"}};
        // Whole seconds only: a delivery at 12.7 s gives "migrate-delivery:<key>:12". Two
        // deliveries of one key within the same second therefore share a key.
        std::string dedupeKey = "migrate-delivery:" + delivery.key + ":" +
                                std::to_string(static_cast<std::int64_t>(std::trunc(delivery.deliveredAt)));
        bool inserted = store.importAction("inbox", CollabActionKind::inboxDelivery, encodePayload(payload), dedupeKey,
                                           delivery.deliveredAt);
        count(inserted, report.deliveriesMigrated);
    }
    return report;
}

}  // namespace lirvex::CollabMigration
