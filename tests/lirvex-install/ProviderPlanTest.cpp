/*
 * Checks how a ProviderPlan and its steps become the text lines and JSON objects the installer
 * shows, when a plan counts as having changes, and how Change values compare. A Step pairs a Kind,
 * a location and a Change. The Change is one of Unsupported, Create, Update, Blocked, Unchanged or
 * Command. textLine and jsonObject render each of these, and the plan's own textLines and
 * jsonObject gather its steps' renderings in step order.
 */
#include "lirvex/install/ProviderPlan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace lirvex {
namespace {

using Kind = ProviderPlan::Kind;
using Change = ProviderPlan::Change;
using Step = ProviderPlan::Step;
using json = nlohmann::json;

TEST(ProviderPlan, StepLinesAndObjects) {
    struct Case {
        const char* name;
        Step step;
        std::string line;
        json object;
    };
    // The rows show the rendering rules. A colon and summary follow only when the case carries
    // non-empty text, yet Create{""} still writes an empty "summary" in JSON. Unchanged and a
    // reasonless Unsupported have no "summary" key at all. Command joins its argument lists with "
    // && " and their words with spaces, leaving "x y" unquoted in the line, while the JSON keeps
    // the lists under "commands".
    const std::vector<Case> cases{
        {"unsupported without a reason", {Kind::mcp, "", Change::Unsupported{}}, "  MCP  不适用  ",
         {{"kind", "mcp"}, {"location", ""}, {"action", "unsupported"}}},
        {"unsupported with a reason", {Kind::hook, "", Change::Unsupported{"没有 hook"}}, "  hook  不适用  ：没有 hook",
         {{"kind", "hook"}, {"location", ""}, {"action", "unsupported"}, {"summary", "没有 hook"}}},
        {"create with an empty description", {Kind::skill, "/s/SKILL.md", Change::Create{""}}, "  Skill  新建  /s/SKILL.md",
         {{"kind", "skill"}, {"location", "/s/SKILL.md"}, {"action", "create"}, {"summary", ""}}},
        {"update", {Kind::mcp, "/c.json", Change::Update{"改 args"}}, "  MCP  更新  /c.json：改 args",
         {{"kind", "mcp"}, {"location", "/c.json"}, {"action", "update"}, {"summary", "改 args"}}},
        {"blocked", {Kind::hook, "/h.toml", Change::Blocked{"拒绝改写"}}, "  hook  拒写  /h.toml：拒绝改写",
         {{"kind", "hook"}, {"location", "/h.toml"}, {"action", "blocked"}, {"summary", "拒绝改写"}}},
        {"unchanged", {Kind::skill, "/s", Change::Unchanged{}}, "  Skill  已就位  /s",
         {{"kind", "skill"}, {"location", "/s"}, {"action", "unchanged"}}},
        {"command", {Kind::mcp, "/bin/claude", Change::Command{{{"/bin/claude", "rm"}, {"/bin/claude", "add", "x y"}}}},
         "  MCP  执行  /bin/claude：/bin/claude rm && /bin/claude add x y",
         {{"kind", "mcp"},
          {"location", "/bin/claude"},
          {"action", "command"},
          {"summary", "/bin/claude rm && /bin/claude add x y"},
          {"commands", {{"/bin/claude", "rm"}, {"/bin/claude", "add", "x y"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.step.textLine(), c.line);
        EXPECT_EQ(c.step.jsonObject(), c.object);
    }
}

// Blocked, Unsupported and Unchanged alone leave hasChanges false, and has_changes in the JSON
// follows the same answer.
TEST(ProviderPlan, HasChangesOnlyForCreateUpdateOrCommand) {
    ProviderPlan plan{"codex", {"/usr/bin/lirvex", false},
                      {{Kind::mcp, "", Change::Blocked{"x"}}, {Kind::skill, "", Change::Unsupported{}},
                       {Kind::hook, "", Change::Unchanged{}}}};
    EXPECT_FALSE(plan.hasChanges());
    EXPECT_EQ(plan.jsonObject()["has_changes"], false);
    EXPECT_EQ(plan.textLines(), (std::vector<std::string>{"  MCP  拒写  ：x", "  Skill  不适用  ", "  hook  已就位  "}));
    // Replacing only the first step with any of these makes the plan changed, even an empty
    // Command.
    for (Change change : {Change{Change::Command{}}, Change{Change::Create{"a"}}, Change{Change::Update{"b"}}}) {
        // Each replacement works on a copy, so the original plan stays unchanged for the id and
        // step-count checks that follow.
        auto changed = plan;
        changed.steps[0].change = change;
        EXPECT_TRUE(changed.hasChanges());
        EXPECT_EQ(changed.jsonObject()["has_changes"], true);
    }
    EXPECT_EQ(plan.jsonObject()["id"], "codex");
    EXPECT_EQ(plan.jsonObject()["steps"].size(), 3u);
}

// A reasonless Unsupported differs from one with an empty reason, so the reason is optional and
// does not default to empty text. Create and Update with the same text differ by case. Commands
// compare how their words are grouped, not just the words in sequence.
TEST(ProviderPlan, ValuesCompareByCaseAndPayload) {
    EXPECT_EQ(Change{Change::Unsupported{}}, Change{Change::Unsupported{}});
    EXPECT_NE(Change{Change::Unsupported{}}, Change{Change::Unsupported{""}});
    EXPECT_NE(Change{Change::Create{"a"}}, Change{Change::Update{"a"}});
    EXPECT_NE((Change{Change::Command{{{"a", "b"}}}}), (Change{Change::Command{{{"a"}, {"b"}}}}));
    // fromRawValue takes only the exact raw name: upper case or a trailing space gives nullopt.
    EXPECT_EQ(fromRawValue<Kind>("mcp"), Kind::mcp);
    EXPECT_EQ(fromRawValue<Kind>("MCP"), std::nullopt);
    EXPECT_EQ(fromRawValue<Kind>("hook "), std::nullopt);
}

}  // namespace
}  // namespace lirvex
