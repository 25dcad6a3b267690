#pragma once

#include "lirvex/install/ProviderOverrides.h"
#include "lirvex/install/ProviderVerification.h"
#include "lirvex/shared/StableEntryPath.h"

#include "LirvexCore/foundation/RawValue.h"
#include "LirvexCore/providers/AgentProviderManifest.h"
#include "LirvexCore/providers/ProviderItemStatus.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lirvex {

// What installing would change in one agent client: one step per installable item.
struct ProviderPlan {
    enum class Kind { mcp, skill, hook };

    // The cases, in this order: create, update, command, blocked, unsupported, unchanged.
    struct Change {
        struct Create {
            std::string description;
            friend bool operator==(const Create&, const Create&) = default;
        };
        struct Update {
            std::string description;
            friend bool operator==(const Update&, const Update&) = default;
        };
        // The client's own program, run once per argument vector; element 0 is its path.
        struct Command {
            std::vector<std::vector<std::string>> vectors;
            friend bool operator==(const Command&, const Command&) = default;
        };
        struct Blocked {
            std::string message;
            friend bool operator==(const Blocked&, const Blocked&) = default;
        };
        struct Unsupported {
            std::optional<std::string> reason;
            friend bool operator==(const Unsupported&, const Unsupported&) = default;
        };
        struct Unchanged {
            friend bool operator==(const Unchanged&, const Unchanged&) = default;
        };
        using Case = std::variant<Create, Update, Command, Blocked, Unsupported, Unchanged>;

        Case value;

        template <class C>
            requires std::is_constructible_v<Case, C&&>
        Change(C&& c) : value(std::forward<C>(c)) {}

        // create, update and command change something; the others do not.
        bool isChange() const;
        // The one-line summary; none for unchanged and for unsupported without a reason.
        std::optional<std::string> summary() const;
        // "create", "update", "command", "blocked", "unsupported" or "unchanged".
        std::string_view actionName() const;

        friend bool operator==(const Change&, const Change&) = default;
    };

    struct Step {
        Kind kind;
        std::string location;  // empty when there is nothing to point at
        Change change;

        // Two spaces, the kind's label, two spaces, the change's label, two spaces, the
        // location, then "：" and the summary when there is a non-empty one.
        std::string textLine() const;
        nlohmann::json jsonObject() const;

        friend bool operator==(const Step&, const Step&) = default;
    };

    std::string providerID;
    StableEntryPath entry;
    std::vector<Step> steps;

    std::vector<std::string> textLines() const;
    // {"id", "has_changes", "steps"}.
    nlohmann::json jsonObject() const;
    bool hasChanges() const;
};

template <>
struct RawValueTable<ProviderPlan::Kind> {
    static constexpr std::array cases{
        std::pair{ProviderPlan::Kind::mcp, std::string_view("mcp")},
        std::pair{ProviderPlan::Kind::skill, std::string_view("skill")},
        std::pair{ProviderPlan::Kind::hook, std::string_view("hook")},
    };
};

// One installable agent client: its description and surroundings, then what the installer asks of
// it. Notes and errors are the lines the installer prints (errors are also recorded).
class ProviderAdapter {
public:
    struct Report {
        std::vector<std::string> notes;
        std::vector<std::string> errors;
        friend bool operator==(const Report&, const Report&) = default;
    };
    struct Detection {
        bool detected = false;
        std::optional<std::string> executablePath;
        friend bool operator==(const Detection&, const Detection&) = default;
    };

    virtual ~ProviderAdapter() = default;

    virtual const AgentProviderManifest& manifest() const = 0;
    virtual const ProviderOverrides& overrides() const = 0;
    virtual const ProviderEnvironment& environment() const = 0;

    virtual Detection detect() const = 0;
    // One step of each kind, in the order MCP, Skill, hook.
    virtual ProviderPlan plan(const StableEntryPath& entry) const = 0;
    virtual Report apply(const std::vector<ProviderPlan::Step>& steps, const StableEntryPath& entry) const = 0;
    virtual ProviderVerification verify(const StableEntryPath& entry) const = 0;
    virtual Report uninstall(const StableEntryPath& entry) const = 0;
    // Whether any of the client's files still holds an entry of the program's: the skill file it
    // wrote, its hook entries, its MCP entry in the client's configuration, or an MCP entry for
    // this entry's path in the registry the client's own program keeps. Uninstall goes to every
    // client for which it holds, and the shim stays while one does.
    virtual bool referencesEntry(const StableEntryPath& entry) const = 0;
};

}  // namespace lirvex
