/*
 * Checks the texts the annotation commands build without running them: condensed excerpts, the
 * lines rendered from a receipt context, and how each command words store errors. One test also
 * runs the built program against a database file that is not one. Each table of cases is walked in
 * order, with the failing input printed beside each mismatch.
 */
#include "lirvex/commands/AnnotationsCommand.h"
#include "lirvex/commands/OutputsCommand.h"
#include "lirvex/shared/CommandSupport.h"
#include "tests/lirvex-annotations/AnnotationsProgramSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lirvex::test {
namespace {

using Json = nlohmann::json;

// Runs of white space fold to one space and the ends are trimmed, including an ideographic space
// and CRLF. A text of only white space yields an empty excerpt. The limit counts characters, not
// bytes: forty ideographs at limit 40 stay whole, and a forty-first makes the result those forty
// plus an ellipsis.
TEST(CondensedExcerptTest, FoldsWhiteSpaceAndCutsAtCharacters) {
    const std::string forty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
    std::string accented;  // e + combining acute: one character of two code points
    // Forty-one such characters of three bytes each. The cut at 40 keeps 120 bytes, so each
    // combining mark stays with its base.
    for (int i = 0; i < 41; ++i) accented += "e\xCC\x81";
    struct Case {
        std::string text;
        std::size_t limit;
        std::string excerpt;
    };
    const Case cases[] = {
        {"  a  b\n\n\tc  ", 40, "a b c"},
        {"", 40, ""},
        {" \n ", 40, ""},
        {"甲\u3000乙\r\n丙", 40, "甲 乙 丙"},
        {forty, 40, forty},
        {forty + "尾", 40, forty + "…"},
        {accented, 40, accented.substr(0, 40 * 3) + "…"},
        {"abc", 0, "…"},
        {"ab cd", 3, "ab …"},
    };
    // A limit of 0 still yields the ellipsis, and a cut is not trimmed: "ab cd" at 3 keeps "ab "
    // before the ellipsis.
    for (const auto& c : cases) EXPECT_EQ(condensedExcerpt(c.text, c.limit), c.excerpt) << c.text;
}

// Fourteen thread items give eleven lines; items of kind thread_closed, with a non-string kind or
// with no kind give none. A missing or non-string body leaves the text after the colon empty, and
// a null client shows as agent. A change prefers its summary to its file count and counts 0 when
// both are missing. A disposition's note follows its value after a dash.
TEST(ReceiptContextLinesTest, EachKnownItemGetsOneLine) {
    const Json context = {
        {"task_id", "t-9"},
        {"covers_seq", 12},
        {"thread", Json::array({
                       {{"kind", "human_message"}, {"body", "请看"}},
                       {{"kind", "human_message"}},
                       {{"kind", "agent_message"}, {"client", "kimi"}, {"body", "好"}},
                       {{"kind", "agent_message"}, {"client", nullptr}, {"body", 7}},
                       {{"kind", "ack"}, {"client", "kimi"}},
                       {{"kind", "change"}, {"files", 3}},
                       {{"kind", "change"}, {"files", 3}, {"summary", "改了标题"}},
                       {{"kind", "change"}},
                       {{"kind", "disposition"}, {"value", "declined"}},
                       {{"kind", "disposition"}, {"value", "adopted"}, {"note", "已合并"}},
                       {{"kind", "disposition"}},
                       {{"kind", "thread_closed"}},
                       {{"kind", 3}, {"body", "no kind"}},
                       {{"body", "no kind"}},
                   })},
    };
    EXPECT_EQ(AnnotationsCommand::renderReceiptContext(context), (std::vector<std::string>{
                                                                     "任务：t-9（post_thread_message / claim_task 用）",
                                                                     "covers_seq：12（ack_round 用）",
                                                                     "线程往来（旧→新）：",
                                                                     "- 用户：请看",
                                                                     "- 用户：",
                                                                     "- kimi：好",
                                                                     "- agent：",
                                                                     "- 回执：已收到",
                                                                     "- 改动：3 个文件",
                                                                     "- 改动：改了标题",
                                                                     "- 改动：0 个文件",
                                                                     "- 处置：declined",
                                                                     "- 处置：adopted——已合并",
                                                                     "- 处置：",
                                                                 }));
    // With no task, no covers_seq and no items there are no lines at all; the thread's heading
    // appears only when the thread has items.
    EXPECT_TRUE(AnnotationsCommand::renderReceiptContext(Json::object()).empty());
    EXPECT_TRUE(AnnotationsCommand::renderReceiptContext({{"thread", Json::array()}}).empty());
    // covers_seq alone still gives its own line, with no task line before it.
    EXPECT_EQ(AnnotationsCommand::renderReceiptContext({{"covers_seq", 4}}),
              (std::vector<std::string>{"covers_seq：4（ack_round 用）"}));
}

// The annotations command puts the store's detail in full-width parentheses and the outputs
// command puts it after a colon. Each words a missing record its own way, and an unknown
// annotation's id comes back in upper case.
TEST(StoreErrorTextsTest, EachCommandWordsTheStoreErrorsItsOwnWay) {
    using E = AnnotationStoreError;
    EXPECT_EQ(AnnotationsCommand::describe(E::unavailable("disk I/O error")), "批注库打不开（disk I/O error）");
    EXPECT_EQ(AnnotationsCommand::describe(E::writeFailed("database is locked")), "写入失败（database is locked）");
    EXPECT_EQ(AnnotationsCommand::describe(E::notFound()), "找不到这条批注");

    using O = AnnotationOutputError;
    EXPECT_EQ(OutputsCommand::describe(O::store(E::unavailable("disk I/O error"))), "批注库打不开：disk I/O error");
    EXPECT_EQ(OutputsCommand::describe(O::store(E::writeFailed("database is locked"))), "写入失败：database is locked");
    EXPECT_EQ(OutputsCommand::describe(O::store(E::notFound())), "记录不存在");
    EXPECT_EQ(OutputsCommand::describe(O::unidentifiableDocument("/a b.md")), "定不下这个文件的身份：/a b.md");
    EXPECT_EQ(OutputsCommand::describe(O::unknownAnnotation("0a1b2c3d-0000-4000-8000-00000000000f")),
              "要关联的批注不在库里：0A1B2C3D-0000-4000-8000-00000000000F");
}

// A database file that is not one: both commands end with the store's text and exit 1.
class UnreadableDatabaseTest : public ProgramFixture {};

// 4096 bytes of x are not an SQLite database. The list prefix names only the command, while get
// adds its subcommand. Each ends with exit 1, nothing on standard output and exactly one line on
// standard error.
TEST_F(UnreadableDatabaseTest, EndsTheCommandWithTheStoresText) {
    dir.write("data/annotations.sqlite", std::string(4096, 'x'));
    struct Case {
        std::vector<std::string> arguments;
        std::string prefix;
    };
    const Case cases[] = {
        {{"annotations", "list"}, "lirvex annotations: 批注库打不开（"},
        {{"annotations", "get", "0A1B2C3D-0000-4000-8000-000000000001"}, "lirvex annotations get: 批注库打不开（"},
        {{"outputs", "list"}, "lirvex outputs: 批注库打不开："},
    };
    for (const auto& c : cases) {
        auto run = lirvex(c.arguments);
        EXPECT_EQ(run.exitCode, 1) << c.arguments[1];
        EXPECT_EQ(run.output, "") << c.arguments[1];
        EXPECT_TRUE(run.error.starts_with(c.prefix)) << run.error;
        EXPECT_TRUE(run.error.ends_with("\n") && run.error.find('\n') == run.error.size() - 1) << run.error;
    }
    // The commands leave the unreadable file exactly as they found it: nothing is written over it.
    EXPECT_EQ(TempDir::read(annotationDatabase()), std::string(4096, 'x'));
}

}  // namespace
}  // namespace lirvex::test
