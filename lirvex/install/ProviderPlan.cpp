/*
 * Renders an install plan two ways: as indented text lines for a person and as JSON for tools.
 * Each Step pairs a kind, a location and a Change. The Change's variant case picks its labels by
 * variant index into fixed tables, and its summary through std::visit with one lambda per case.
 * The plan reports changes when any step's case is create, update or command.
 */
#include "lirvex/install/ProviderPlan.h"

#include <nlohmann/json.hpp>

namespace lirvex {
namespace {

// Merges each lambda's call operator into one visitor, so std::visit picks the overload by the
// alternative's type; a case with no matching lambda does not compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::string_view kindLabel(ProviderPlan::Kind kind) {
    switch (kind) {
    case ProviderPlan::Kind::mcp: return "MCP";
    case ProviderPlan::Kind::skill: return "Skill";
    case ProviderPlan::Kind::hook: return "hook";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

std::string_view changeLabel(const ProviderPlan::Change& change) {
    // Indexed by the variant's index, so the order must follow Case: create, update, command,
    // blocked, unsupported, unchanged. Reordering the variant without this table mislabels every
    // step.
    static constexpr std::string_view labels[] = {"新建", "更新", "执行", "拒写", "不适用", "已就位"};
    return labels[change.value.index()];
}

}  // namespace

bool ProviderPlan::Change::isChange() const {
    return std::holds_alternative<Create>(value) || std::holds_alternative<Update>(value) ||
           std::holds_alternative<Command>(value);
}

std::optional<std::string> ProviderPlan::Change::summary() const {
    return std::visit(
        Overloaded{
            [](const Create& c) -> std::optional<std::string> { return c.description; },
            [](const Update& c) -> std::optional<std::string> { return c.description; },
            [](const Blocked& c) -> std::optional<std::string> { return c.message; },
            [](const Unsupported& c) -> std::optional<std::string> { return c.reason; },
            [](const Unchanged&) -> std::optional<std::string> { return std::nullopt; },
            [](const Command& c) -> std::optional<std::string> {
                // Joins each vector's words with spaces and the vectors with " &&". For example,
                // {{"/bin/x","add","a"},{"/bin/x","list"}} gives "/bin/x add a && /bin/x list".
                // With no vectors the result is an empty string, not none.
                std::string text;
                for (size_t i = 0; i < c.vectors.size(); ++i) {
                    if (i > 0) text += " && ";
                    for (size_t j = 0; j < c.vectors[i].size(); ++j) {
                        if (j > 0) text += ' ';
                        text += c.vectors[i][j];
                    }
                }
                return text;
            },
        },
        value);
}

std::string_view ProviderPlan::Change::actionName() const {
    // Same index rule as the labels: this table must follow Case's alternative order.
    static constexpr std::string_view names[] = {"create", "update", "command", "blocked", "unsupported", "unchanged"};
    return names[value.index()];
}

std::string ProviderPlan::Step::textLine() const {
    std::string line = "  ";
    line += kindLabel(kind);
    line += "  ";
    line += changeLabel(change);
    line += "  ";
    line += location;
    // An empty summary, such as a create with an empty description or a command with no vectors,
    // adds no separator.
    if (auto summary = change.summary(); summary && !summary->empty()) line += "：" + *summary;
    return line;
}

nlohmann::json ProviderPlan::Step::jsonObject() const {
    nlohmann::json object = {
        {"kind", rawValue(kind)},
        {"location", location},
        {"action", change.actionName()},
    };
    // Unlike the text line, JSON keeps an empty summary; the key is absent only for unchanged and
    // for unsupported without a reason.
    if (auto summary = change.summary()) object["summary"] = *summary;
    // Only command steps carry "commands", an array of argument arrays.
    if (auto* command = std::get_if<Change::Command>(&change.value)) object["commands"] = command->vectors;
    return object;
}

std::vector<std::string> ProviderPlan::textLines() const {
    std::vector<std::string> lines;
    for (const auto& step : steps) lines.push_back(step.textLine());
    return lines;
}

bool ProviderPlan::hasChanges() const {
    for (const auto& step : steps) {
        if (step.change.isChange()) return true;
    }
    return false;
}

nlohmann::json ProviderPlan::jsonObject() const {
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& step : this->steps) steps.push_back(step.jsonObject());
    // has_changes is derived from the same steps that are listed.
    return {{"id", providerID}, {"has_changes", hasChanges()}, {"steps", std::move(steps)}};
}

}  // namespace lirvex
