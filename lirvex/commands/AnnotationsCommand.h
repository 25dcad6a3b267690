#pragma once

#include "LirvexCore/annotations/Annotation.h"
#include "LirvexCore/annotations/AnnotationPayload.h"
#include "LirvexCore/annotations/AnnotationStoreError.h"
#include "LirvexCore/foundation/CollabDataFence.h"
#include "lirvex/shared/AnnotationAnswers.h"
#include "lirvex/shared/CommandEnvironment.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <vector>

namespace lirvex::AnnotationsCommand {

using Arguments = std::vector<std::string>;
using ExtraKeys = AnnotationAnswers::ExtraKeys;

// `lirvex annotations list|get`: what the person wrote, read straight from the annotation
// database without the reader. Returns the exit status (0 or 1).
int run(const Arguments& arguments, CommandEnvironment& environment);
int list(const Arguments& arguments, CommandEnvironment& environment);
int get(const Arguments& arguments, CommandEnvironment& environment);

// {"annotations": [fenced payloads], "fence": envelope} plus the extra keys, pretty-printed with
// sorted keys and "/" unescaped.
int printJSON(const std::vector<AnnotationPayload>& payloads, const ExtraKeys& extra,
              const CommandEnvironment& environment);

std::string renderList(const std::vector<Annotation>& annotations, bool unread, const CollabDataFence& fence);
std::string renderAnnotation(const Annotation& annotation, const CollabDataFence& fence);
std::vector<std::string> renderReceiptContext(const nlohmann::json& context);
std::string describe(const AnnotationStoreError& error);

}  // namespace lirvex::AnnotationsCommand
