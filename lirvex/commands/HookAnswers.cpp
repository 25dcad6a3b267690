#include "lirvex/commands/HookAnswers.h"

#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/foundation/JSONWriter.h"

#include <nlohmann/json.hpp>

namespace lirvex::HookAnswer {
namespace {

using json = nlohmann::json;

std::string joinedLines(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += '\n';
        text += parts[i];
    }
    return text;
}

// Empty when the object cannot be written (a text that is not UTF-8): the command then prints
// nothing rather than a broken answer.
std::string serialized(const json& object) {
    try {
        return JSONWriter::write(object);
    } catch (const std::exception&) {
        return {};
    }
}

std::string stopGate(const std::string& reason) {
    return serialized(json{{"decision", "block"}, {"reason", reason}});
}

}  // namespace

std::string additionalContext(const std::string& text) {
    return serialized(json{{"additionalContext", text}});
}

std::optional<std::string> elsewhereAnswer(HookEvent event, std::int64_t otherCount,
                                           const std::optional<std::string>& reminder,
                                           const std::optional<std::string>& preface) {
    if (event == HookEvent::stop) return std::nullopt;
    std::vector<std::string> parts;
    if (preface) parts.push_back(*preface);
    if (otherCount > 0) parts.push_back(HookContext::elsewhereNotice(otherCount));
    if (reminder) parts.push_back(*reminder);
    if (parts.empty()) return std::nullopt;
    return additionalContext(joinedLines(parts));
}

Built build(const Facts& facts, const std::function<CollabDataFence()>& makeFence) {
    auto fence = [&] { return makeFence ? makeFence() : CollabDataFence(); };
    std::optional<std::string> reminder;
    if (facts.armed == false) reminder = CollabProtocol::armReminder(facts.clientSessionID, facts.providerID);

    switch (facts.event) {
        case HookEvent::sessionStart: {
            auto contract = CollabProtocol::renderSessionContract(
                facts.defaultOpen, facts.reviewEnabled, static_cast<std::int64_t>(facts.unread.size()),
                facts.otherCount, facts.clientSessionID, facts.providerID);
            if (!contract) return {};
            return {additionalContext(*contract), {}, false};
        }
        case HookEvent::sessionEnd:
            return {};
        case HookEvent::userPromptSubmit:
        case HookEvent::stop:
            break;
    }

    if (facts.unread.empty()) {
        if (facts.event == HookEvent::stop) return {};
        std::optional<std::string> external;
        if (!facts.externalChanges.empty())
            external = HookContext::externalChangeNotice(facts.externalChanges, fence());
        std::vector<std::string> parts;
        for (const auto& part : {facts.preface, external, reminder}) {
            if (part) parts.push_back(*part);
        }
        if (!parts.empty()) return {additionalContext(joinedLines(parts)), {}, external.has_value()};
        return {elsewhereAnswer(facts.event, facts.otherCount, std::nullopt, std::nullopt), {}, false};
    }

    const std::size_t listedCount = std::min(facts.unread.size(), listingLimit);
    std::vector<Annotation> listed(facts.unread.begin(),
                                   facts.unread.begin() + static_cast<std::ptrdiff_t>(listedCount));
    std::vector<std::string> ids;
    for (const auto& annotation : listed) ids.push_back(annotation.id);
    const CollabDataFence answerFence = fence();
    std::string body =
        HookContext::unreadAnnotations(listed, static_cast<std::int64_t>(facts.unread.size()), answerFence);

    if (facts.event == HookEvent::userPromptSubmit) {
        std::optional<std::string> external;
        if (!facts.externalChanges.empty()) {
            external = HookContext::externalChangeNotice(facts.externalChanges, answerFence);
        }
        std::vector<std::string> parts;
        if (facts.preface) parts.push_back(*facts.preface);
        parts.push_back(body);
        if (external) parts.push_back(*external);
        if (reminder) parts.push_back(*reminder);
        return {additionalContext(joinedLines(parts)), std::move(ids), external.has_value()};
    }
    if (facts.stopHookActive) return {};
    std::string reason = std::string(HookContext::stopGatePrefix) + body;
    if (reminder) reason += "\n" + *reminder;
    return {stopGate(reason), std::move(ids), false};
}

std::string adapt(const std::string& text, HookDialect dialect, HookEvent event) {
    if (dialect == HookDialect::claude || dialect == HookDialect::generic) return text;
    json object = json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return text;
    if (dialect == HookDialect::codex) {
        auto context = object.find("additionalContext");
        if (object.empty() || context == object.end() || !context->is_string()) return text;
        json value = *context;
        object.erase("additionalContext");
        object["hookSpecificOutput"] = {{"hookEventName", rawValue(event)}, {"additionalContext", value}};
    } else {
        auto context = object.find("additionalContext");
        auto decision = object.find("decision");
        if (context != object.end() && context->is_string()) {
            json value = *context;
            object.erase("additionalContext");
            object["message"] = value;
        } else if (decision != object.end() && decision->is_string() && *decision == "block") {
            auto reason = object.find("reason");
            std::string why = reason != object.end() && reason->is_string() ? reason->get<std::string>() : "";
            object.erase("decision");
            object.erase("reason");
            object["hookSpecificOutput"] = {{"permissionDecision", "deny"}, {"permissionDecisionReason", why}};
        } else {
            return text;
        }
    }
    std::string rewritten = serialized(object);
    return rewritten.empty() ? text : rewritten;
}

}  // namespace lirvex::HookAnswer
