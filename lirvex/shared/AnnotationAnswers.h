#pragma once

#include "LirvexCore/annotations/AnnotationOutput.h"
#include "LirvexCore/annotations/AnnotationPayload.h"
#include "LirvexCore/foundation/CollabDataFence.h"
#include "lirvex/shared/CommandEnvironment.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <vector>

// What the annotation and output commands and the MCP annotation tools answer alike.
namespace lirvex::AnnotationAnswers {

// Extra top-level keys of a JSON answer, made with that answer's fence.
using ExtraKeys = std::function<nlohmann::json(const CollabDataFence&)>;

// {"annotations": [fenced payloads], "fence": envelope} plus the extra keys: every payload fenced
// with `fence`, the extra keys made with it. Throws what building the JSON throws.
nlohmann::json fencedDocument(const std::vector<AnnotationPayload>& payloads, const ExtraKeys& extra,
                              const CollabDataFence& fence);

// "task_id", "covers_seq" and "thread", each when known; the collaboration store is only read,
// and only when its database exists.
nlohmann::json receiptContext(const std::string& threadID, const CollabDataFence& fence,
                              const CommandEnvironment& environment);

// Registers the file (an absolute path) in the annotation database, creating the database on
// first use; `annotationIDs` are canonical UUID texts.
Result<AnnotationOutput, AnnotationOutputError> registerOutput(const std::string& file, const std::string& client,
                                                               const std::string& summary,
                                                               std::vector<std::string> annotationIDs,
                                                               const CommandEnvironment& environment);

}  // namespace lirvex::AnnotationAnswers
