#pragma once

#include "LirvexCore/annotations/Annotation.h"
#include "LirvexCore/foundation/CollabDataFence.h"
#include "LirvexCore/foundation/RawValue.h"
#include "LirvexCore/providers/AgentProviderManifest.h"
#include "lirvex/commands/HookContext.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// The lifecycle events an agent client runs its hook for.
enum class HookEvent { sessionStart, userPromptSubmit, stop, sessionEnd };

template <>
struct RawValueTable<HookEvent> {
    static constexpr std::array cases{
        std::pair{HookEvent::sessionStart, std::string_view("SessionStart")},
        std::pair{HookEvent::userPromptSubmit, std::string_view("UserPromptSubmit")},
        std::pair{HookEvent::stop, std::string_view("Stop")},
        std::pair{HookEvent::sessionEnd, std::string_view("SessionEnd")},
    };
};

// Turns what the hook learnt about an event into the one JSON object it prints, in the shape of
// the client's hook dialect. Pure: reads no store and no file.
namespace HookAnswer {

// At most this many unread annotations are listed in one answer.
inline constexpr std::size_t listingLimit = 10;

struct Built {
    // The JSON text; none = print nothing. Empty when the answer could not be written.
    std::optional<std::string> text;
    // The annotations the text lists, in list order.
    std::vector<std::string> deliveredIDs;
    bool externalNoticeShown = false;

    friend bool operator==(const Built&, const Built&) = default;
};

struct Facts {
    HookEvent event = HookEvent::userPromptSubmit;
    bool stopHookActive = false;
    std::optional<std::string> clientSessionID;
    std::vector<Annotation> unread;
    std::int64_t otherCount = 0;
    std::vector<HookContext::ExternalChange> externalChanges;
    bool defaultOpen = true;
    bool reviewEnabled = true;
    std::string providerID;
    std::optional<bool> armed;  // none: unknown
    std::optional<std::string> preface;
};

// `makeFence` gives the one data fence of the answer (a fresh random one when not given).
Built build(const Facts& facts, const std::function<CollabDataFence()>& makeFence = {});

// {"additionalContext": text} as compact JSON with sorted keys; empty when it cannot be written.
std::string additionalContext(const std::string& text);

// The prompt answer when nothing else is to be said: the notice of annotations elsewhere.
std::optional<std::string> elsewhereAnswer(HookEvent event, std::int64_t otherCount,
                                           const std::optional<std::string>& reminder,
                                           const std::optional<std::string>& preface);

// The answer text in the client's dialect; anything that is not a JSON object passes unchanged.
std::string adapt(const std::string& text, HookDialect dialect, HookEvent event);

}  // namespace HookAnswer
}  // namespace lirvex
