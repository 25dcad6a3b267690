/*
 * Checks the skill text given to agents and the format support table it embeds. A helper builds a
 * minimal provider manifest. The tests compare the table and the whole skill with goldens and
 * check the label for each renderer kind. They also show that the content does not depend on the
 * provider, while the install roots come from its skill roots.
 */
#include "tests/collaboration/CollabTestSupport.h"

#include <gtest/gtest.h>

namespace lirvex::test {
namespace {

using namespace CollabProtocol;

AgentProviderManifest manifest(std::string id, std::vector<std::string> skillRoots) {
    AgentProviderManifest out;
    out.id = std::move(id);
    out.displayName = out.id;
    out.skillRoots = std::move(skillRoots);
    return out;
}

TEST(FormatSupportTable, GoldenFromTheWholeCatalog) {
    EXPECT_EQ(formatSupportTable(), fixture("format-support-table.md"));
}

TEST(FormatSupportTable, LabelsPerRendererKind) {
    const std::pair<DocumentRendererKind, std::string_view> cases[] = {
        {DocumentRendererKind::markdown, "可渲染 · 语义画布，可批注可编辑"},
        {DocumentRendererKind::pdf, "可渲染 · PDF 画布"},
        {DocumentRendererKind::html, "可渲染 · 只读网页"},
        {DocumentRendererKind::image, "可渲染 · 图片画布"},
        {DocumentRendererKind::plainText, "可渲染 · 纯文本"},
        {DocumentRendererKind::systemPreview, "系统预览"},
        {DocumentRendererKind::delimitedTable, "数据网格"},
        {DocumentRendererKind::structuredText, "可渲染 · 结构化文本"},
        {DocumentRendererKind::notebook, "可渲染 · Notebook"},
        {DocumentRendererKind::unsupported, "不支持"},
    };
    // Fails as soon as a renderer kind is added without a label case here.
    ASSERT_EQ(std::size(cases), allCases<DocumentRendererKind>().size());
    for (const auto& [kind, label] : cases) EXPECT_EQ(presentationLabel(kind), label) << rawValue(kind);
}

TEST(SkillText, GoldenContentAndPlace) {
    auto rendering = renderSkill(manifest("claude-code", {"~/.claude/skills", "~/.config/claude/skills"}));
    EXPECT_EQ(rendering.content, fixture("skill.md"));
    EXPECT_EQ(rendering.directoryName, "lirvex");
    EXPECT_EQ(rendering.fileName, "SKILL.md");
    // The install roots are the manifest's skill roots, in the given order.
    EXPECT_EQ(rendering.installRoots, (std::vector<std::string>{"~/.claude/skills", "~/.config/claude/skills"}));
    EXPECT_EQ(skillManagedMarker, "<!-- managed-by: lirvex -->");
}

TEST(SkillText, SameForEveryClientButTheRoots) {
    auto a = renderSkill(manifest("codex", {"~/.codex/skills"}));
    auto b = renderSkill(manifest("no-skills", {}));
    // Content, folder name and file name ignore both the provider id and its roots.
    EXPECT_EQ(a.content, b.content);
    EXPECT_EQ(a.directoryName, b.directoryName);
    EXPECT_EQ(a.fileName, b.fileName);
    EXPECT_TRUE(b.installRoots.empty());
    // The renderings still compare unequal, so equality takes the install roots into account.
    EXPECT_NE(a, b);
}

TEST(SkillText, MarkerOnTheLineAfterTheFrontMatterAndTableFollowedByTheNextSection) {
    const auto content = renderSkill(manifest("codex", {})).content;
    const std::string frontMatterEnd = "。\n---\n<!-- managed-by: lirvex -->\n\n# 与 Lirvex 协作";
    // The managed marker sits on the line right after the closing front matter line, followed by a
    // blank line and the first heading.
    EXPECT_NE(content.find(frontMatterEnd), std::string::npos);
    EXPECT_NE(content.find("| 可渲染 · Notebook |\n\n## 接收批注\n\n1. "), std::string::npos);
    // The content ends without a final line feed, matching how the golden is stored.
    EXPECT_NE(content.back(), '\n');
}

}  // namespace
}  // namespace lirvex::test
