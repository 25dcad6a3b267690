/*
 * Builds the payload text stored for a change action and the key used to deduplicate it. The
 * payload is assembled as a JSON object and checked for values the writer cannot spell. It is then
 * written and forced to valid UTF-8, and any failure yields an empty string. The dedupe key hashes
 * the round reference and each file's path and hashes in path order. The same files given in any
 * order therefore give the same key.
 */
#include "LirvexCore/collab-store/internal/CollabLedger.h"
#include "LirvexCore/foundation/ContentDigest.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/SHA256.h"

#include <algorithm>
#include <cmath>

namespace lirvex {
namespace {

// The platform writer refuses numbers JSON cannot spell.
bool serialisable(const nlohmann::json& value) {
    switch (value.type()) {
        // NaN or an infinity anywhere makes the whole payload unserialisable.
        case nlohmann::json::value_t::number_float: return std::isfinite(value.get<double>());
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
            // Iterating an object visits its values, so only values are checked here, not keys.
            return std::all_of(value.begin(), value.end(), [](const nlohmann::json& v) { return serialisable(v); });
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded: return false;
        default: return true;
    }
}

}  // namespace

std::string encodePayload(const nlohmann::json& payload) {
    try {
        // Empty text is the failure result, both here and for any exception below.
        if (!serialisable(payload)) return "";
        std::string text = JSONWriter::write(payload);
        // The bytes are read back as UTF-8 with ill-formed sequences replaced.
        if (!Unicode::isValidUTF8(text)) text = Unicode::toUTF8(Unicode::toUTF16(text));
        return text;
    } catch (...) {
        return "";
    }
}

std::string CollabStore::changeDedupeKey(const std::vector<CollabChangeFile>& files,
                                         const std::optional<std::string>& roundRef) {
    std::vector<const CollabChangeFile*> sorted;
    sorted.reserve(files.size());
    for (const auto& file : files) sorted.push_back(&file);
    // Byte order of UTF-8 is the order of the Unicode scalars.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const CollabChangeFile* a, const CollabChangeFile* b) { return a->path < b->path; });
    // The control bytes 0x1D, 0x1E and 0x1F separate the round, the files and the fields. A
    // missing round ref or before hash is written as empty text, so absent and empty give the same
    // key. For example, round "r1" with file a.txt, no before hash and after hash "h" gives
    // "r1\x1Da.txt\x1F\x1Fh".
    std::string text = roundRef.value_or("") + "\x1D";
    bool first = true;
    for (const auto* file : sorted) {
        if (!first) text += "\x1E";
        first = false;
        text += file->path + "\x1F" + file->beforeHash.value_or("") + "\x1F" + file->afterHash;
    }
    // The key is the hex form of the SHA-256 digest of that text.
    return hexString(SHA256::hash(text));
}

std::string CollabStore::changePayloadJSON(const std::vector<CollabChangeFile>& files,
                                           const std::optional<std::string>& roundRef,
                                           const std::vector<std::string>& annotationIDs,
                                           const std::optional<std::string>& dispositionsJSON,
                                           const std::optional<std::string>& note,
                                           const std::optional<std::string>& actor) {
    nlohmann::json payload = nlohmann::json::object();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& file : files) {
        nlohmann::json entry = {{"path", file.path}, {"after_hash", file.afterHash}};
        if (file.beforeHash) entry["before_hash"] = *file.beforeHash;
        if (file.summary) entry["summary"] = *file.summary;
        list.push_back(std::move(entry));
    }
    payload["files"] = std::move(list);
    if (roundRef) payload["round_ref"] = *roundRef;
    if (!annotationIDs.empty()) payload["annotation_ids"] = annotationIDs;
    if (dispositionsJSON) {
        auto parsed = CollabLedger::parseJSON(*dispositionsJSON);
        // Dispositions text that fails to parse, or parses to a scalar, is left out; the rest of
        // the payload is still written.
        if (parsed && (parsed->is_array() || parsed->is_object())) payload["dispositions"] = std::move(*parsed);
    }
    if (note) payload["note"] = *note;
    if (actor) payload["actor"] = *actor;
    return encodePayload(payload);
}

}  // namespace lirvex
