/*
 * Checks the Chinese-language notices that HookContext builds from annotations, external file
 * changes and counts, comparing each one against an exact expected string. Fixture helpers build
 * annotations and scopes. Every user-supplied piece, such as a path, quote or body, is wrapped
 * with fenced() from a knownFence. In the unread list, the fence's declaration comes before the
 * entries.
 */
#include "lirvex/commands/HookContext.h"

#include "tests/lirvex-hook/HookFixtures.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using test::fenced;
using test::knownFence;
using test::makeAnnotation;
using test::quoteOnLine;

// condensedExcerpt turns each whitespace run, including ideographic space, no-break space and line
// separator, into one space and trims the ends. It then cuts at the limit counted in
// user-perceived characters and adds an ellipsis only when something was dropped. Forty x's at
// limit 40 stay whole, while forty-one become forty plus the ellipsis. "ab cd" at limit 4 gives
// "ab c…".
TEST(CondensedExcerptTest, JoinsWordsWithOneSpaceAndCutsAtTheLimitInCharacters) {
    const std::string forty(40, 'x');
    const struct {
        std::string text;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"  a  b\n\n\tc  ", 40, "a b c"},
        {"一\u3000二\u00a0三\u2028四", 40, "一 二 三 四"},
        {forty, 40, forty},
        {forty + "y", 40, forty + "…"},
        {"ab cd", 4, "ab c…"},
        // A letter with its combining accent is one character, and so is a family emoji.
        {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301…"},
        {"👨‍👩‍👧👨‍👩‍👧", 1, "👨‍👩‍👧…"},
        {"", 40, ""},
        {" \n ", 40, ""},
    };
    for (const auto& entry : cases) {
        // Streaming the input text names the failing case in the test output.
        EXPECT_EQ(condensedExcerpt(entry.text, entry.limit), entry.expected) << entry.text;
    }
}

// The label wording depends on the scope kind. A quote on a line gives the line number, and a
// selection with a page gives only the page. A selection without a page gives the container and
// then the line. An element gives its label, and a region mentions the screenshot, plus a page
// when one is set. Quotes and labels are condensed, so "a  quote\nhere" becomes "a quote here",
// before fencing.
TEST(HookContextTest, LocationLabelNamesThePlaceByScope) {
    auto fence = knownFence();
    AnnotationAnchor paged;
    paged.quote = "引文";
    paged.line = 9;
    paged.page = 3;
    paged.container = "c1";
    AnnotationAnchor celled = paged;
    celled.page.reset();
    AnnotationElementAnchor element;
    element.label = "图 1\n  架构";
    AnnotationRegionAnchor region;
    AnnotationRegionAnchor regionOnPage;
    regionOnPage.page = 2;
    const std::pair<AnnotationScope, std::string> cases[] = {
        {quoteOnLine("a  quote\nhere", 12), "第 12 行 引文「" + fenced("a quote here") + "」"},
        {AnnotationScope::selection(paged), "第 3 页 引文「" + fenced("引文") + "」"},
        {AnnotationScope::selection(celled), "cell「" + fenced("c1") + "」第 9 行 引文「" + fenced("引文") + "」"},
        {AnnotationScope::element(element), "对象「" + fenced("图 1 架构") + "」"},
        {AnnotationScope::region(region), "画布区域（附截图）"},
        {AnnotationScope::region(regionOnPage), "画布区域（第 2 页，附截图）"},
        {AnnotationScope::document(), "整篇"},
    };
    for (const auto& [scope, expected] : cases) {
        EXPECT_EQ(HookContext::locationLabel(makeAnnotation("ID", "/d.md", scope, "x"), fence), expected);
    }
}

// Passing 11 as the total with three entries listed gives the header "未读 11 条，先列 3 条". Each entry
// is the id, fenced path, location and fenced action-prefixed body, joined by ｜. A 📎 count is
// added when there are attachments. Delete appears once in the action line although two entries
// use it, and the attachments bring in the inbox line.
TEST(HookContextTest, UnreadListWithMixedActionsAndAttachments) {
    auto fence = knownFence();
    std::vector<Annotation> listed{
        makeAnnotation("AAAAAAAA-0000-0000-0000-000000000001", "/w/a.md", quoteOnLine("旧句子", 4), "删掉",
                       AnnotationAction::delete_, {"inbox/1.png", "inbox/2.png"}),
        makeAnnotation("AAAAAAAA-0000-0000-0000-000000000002", "/w/b.md", AnnotationScope::document(), "为什么？",
                       AnnotationAction::explain),
        makeAnnotation("AAAAAAAA-0000-0000-0000-000000000003", "/w/b.md", AnnotationScope::document(), "删",
                       AnnotationAction::delete_),
    };
    std::string expected =
        "Lirvex 批注（未读 11 条，先列 3 条）：\n" + fence.declaration() + "\n" +
        "- AAAAAAAA-0000-0000-0000-000000000001｜" + fenced("/w/a.md") + "｜第 4 行 引文「" + fenced("旧句子") +
        "」｜" + fenced("删除：删掉") + "｜📎 2 张图\n" + "- AAAAAAAA-0000-0000-0000-000000000002｜" +
        fenced("/w/b.md") + "｜整篇｜" + fenced("解释：为什么？") + "\n" + "- AAAAAAAA-0000-0000-0000-000000000003｜" +
        fenced("/w/b.md") + "｜整篇｜" + fenced("删除：删") + "\n" +
        "动作约定：删除＝删掉这段引文，改 .md 即可。；解释＝就这段引文向用户解释，直接答复，不要改文件。；"
        "动词是先验不是契约：批注正文说了别的，以正文为准。\n"
        "读全文：`lirvex annotations get <id>`。要改的直接改 .md 并调 record_change 登记；标「解释」的只答复用户，"
        "不要动文件。处置结论可以以你自己的身份追加回线程；不要改写或删除用户的文字，关闭线程由用户决定。\n"
        "图在 Lirvex 收件箱：`get` 输出里的 `attachments` / `region.screenshot` 是收件箱相对路径，用 MCP 工具 "
        "read_inbox_files 按该路径取图。\n"
        "若另写了新文件（报告、说明、笔记），登记一笔：`lirvex outputs register <文件> --summary <一句话> "
        "--annotation <id>`。";
    EXPECT_EQ(HookContext::unreadAnnotations(listed, 11, fence), expected);
}

// When the total equals the listed count, the header has no "先列" part. With no action set, the
// action line and inbox line are absent and the generic edit-and-record instruction is used.
TEST(HookContextTest, UnreadListWithoutActionsHasNoActionLine) {
    auto fence = knownFence();
    std::vector<Annotation> listed{
        makeAnnotation("AAAAAAAA-0000-0000-0000-000000000009", "/w/a.md", quoteOnLine("x", 1), "改一下"),
    };
    std::string expected =
        "Lirvex 批注（未读 1 条）：\n" + fence.declaration() + "\n" + "- AAAAAAAA-0000-0000-0000-000000000009｜" +
        fenced("/w/a.md") + "｜第 1 行 引文「" + fenced("x") + "」｜" + fenced("改一下") + "\n" +
        "读全文：`lirvex annotations get <id>`。改完 .md 后调 record_change 登记。处置结论可以以你自己的身份追加回"
        "线程；不要改写或删除用户的文字，关闭线程由用户决定。\n"
        "若另写了新文件（报告、说明、笔记），登记一笔：`lirvex outputs register <文件> --summary <一句话> "
        "--annotation <id>`。";
    EXPECT_EQ(HookContext::unreadAnnotations(listed, 1, fence), expected);
}

// With only an explain entry, the instructions switch to answering without editing. A region scope
// adds the inbox line even without attachments.
TEST(HookContextTest, ExplainOnlyListsTheExplainEntryAndAnswersDirectly) {
    auto fence = knownFence();
    AnnotationRegionAnchor region;
    std::vector<Annotation> listed{
        makeAnnotation("ID-1", "/w/a.md", AnnotationScope::region(region), "", AnnotationAction::explain),
    };
    auto text = HookContext::unreadAnnotations(listed, 1, fence);
    EXPECT_NE(text.find("\n动作约定：解释＝就这段引文向用户解释，直接答复，不要改文件。；动词是先验不是契约："
                        "批注正文说了别的，以正文为准。\n"),
              std::string::npos);
    EXPECT_NE(text.find("读全文：`lirvex annotations get <id>`。直接答复用户即可，不要改文件。答复可以以你自己的身份"
                        "追加回线程。\n"),
              std::string::npos);
    // A region without attachments still points at the inbox.
    EXPECT_NE(text.find("\n图在 Lirvex 收件箱："), std::string::npos);
    // An empty body leaves just the action name inside the fence.
    EXPECT_NE(text.find("｜画布区域（附截图）｜" + fenced("解释") + "\n"), std::string::npos);
}

// Seven changes are given, but only the first five paths are named, each with its count of i*10.
// The other two are left out of the text entirely.
TEST(HookContextTest, ExternalChangeNoticeNamesTheFirstFivePaths) {
    auto fence = knownFence();
    std::vector<HookContext::ExternalChange> changes;
    for (int i = 1; i <= 7; ++i) changes.push_back({"/w/" + std::to_string(i) + ".md", i * 10});
    std::string expected =
        fence.declaration() + "\n" + "Lirvex 观察到近期有未登记的外部修改：" + fenced("/w/1.md") + "（10 处）、" +
        fenced("/w/2.md") + "（20 处）、" + fenced("/w/3.md") + "（30 处）、" + fenced("/w/4.md") + "（40 处）、" +
        fenced("/w/5.md") + "（50 处）。" +
        "若是你改的，调 record_change 补登记（逐文件带修改前后 sha256，可附 annotation_ids 与处置）；"
        "不是你改的就不用管。";
    EXPECT_EQ(HookContext::externalChangeNotice(changes, fence), expected);
}

// The count is placed directly into a fixed sentence.
TEST(HookContextTest, ElsewhereNotice) {
    EXPECT_EQ(HookContext::elsewhereNotice(3),
              "Lirvex：别处还有 3 条批注没处理（不在本目录，也没指定给本客户端）。需要的话跑 "
              "`lirvex annotations list --unread` 查看。");
}

}  // namespace
}  // namespace lirvex
