#pragma once

// The excerpts in hook texts are condensed as the tools' are.
#include "lirvex/shared/CommandSupport.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

class CollabDataFence;
struct Annotation;

// The Chinese texts that hook answers hand to agents. Every value that comes from a person or a
// file goes through the answer's data fence.
namespace HookContext {

struct ExternalChange {
    std::string path;
    std::int64_t count = 0;

    friend bool operator==(const ExternalChange&, const ExternalChange&) = default;
};

inline constexpr std::string_view stopGatePrefix = "收工前先看一下：";

// The list of unread annotations with what to do about them; `total` is how many are unread.
std::string unreadAnnotations(const std::vector<Annotation>& listed, std::int64_t total, const CollabDataFence& fence);
std::string locationLabel(const Annotation& annotation, const CollabDataFence& fence);
std::string actionGuidance(const std::vector<Annotation>& listed);
// The notice of changes made outside the agents, naming the first five paths.
std::string externalChangeNotice(const std::vector<ExternalChange>& changes, const CollabDataFence& fence);
std::string elsewhereNotice(std::int64_t count);

}  // namespace HookContext
}  // namespace lirvex
