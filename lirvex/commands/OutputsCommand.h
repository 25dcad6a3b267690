#pragma once

#include "LirvexCore/annotations/AnnotationOutput.h"
#include "LirvexCore/annotations/AnnotationPayload.h"
#include "lirvex/shared/CommandEnvironment.h"

#include <string>
#include <string_view>
#include <vector>

namespace lirvex::OutputsCommand {

using Arguments = std::vector<std::string>;

// `lirvex outputs register|list`: files an agent produced for the person, kept in the annotation
// database beside the annotations they answer. Returns the exit status (0 or 1).
int run(const Arguments& arguments, CommandEnvironment& environment);
// (`register_` because `register` is a C++ keyword.)
int register_(const Arguments& arguments, CommandEnvironment& environment);
int list(const Arguments& arguments, CommandEnvironment& environment);

// "lirvex outputs: " + the message on standard error; 1.
int fail(std::string_view message, const CommandEnvironment& environment);
// The payloads as one compact JSON line; 0, or a failure when they cannot be encoded.
int printPayloads(const std::vector<AnnotationOutputPayload>& payloads, const CommandEnvironment& environment);
std::string describe(const AnnotationOutputError& error);

}  // namespace lirvex::OutputsCommand
