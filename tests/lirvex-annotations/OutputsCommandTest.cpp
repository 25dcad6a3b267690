/*
 * Exercises the `lirvex outputs` subcommand end to end through the program fixture. It covers
 * refused arguments, registering a produced file with a summary and optional annotation links, and
 * listing registrations as text or JSON. Each test first calls fill(), which submits two
 * annotations on one document and writes report.md under scratch, so the first registration points
 * at a file that exists. Text answers hold values that change per run (the fence marker, the
 * folder, the generated ID), so they are compared against a template after filled() substitutes
 * those values. JSON answers are parsed through a Python helper, and that test skips when the
 * interpreter is absent.
 */
#include "tests/collaboration/CollabTestSupport.h"
#include "tests/lirvex-annotations/AnnotationsProgramSupport.h"

#include <gtest/gtest.h>

namespace lirvex::test {
namespace {

namespace fs = std::filesystem;

// Usage text expected on standard error when the word after `outputs` is absent, unknown or
// wrongly cased, as "Register" shows.
const std::string outputsUsage =
    "用法：\n"
    "  lirvex outputs register <文件> --summary <一句话> [--annotation <id>]... [--client <种类>] [--json]\n"
    "  lirvex outputs list [--cwd <目录>] [--annotation <id>] [--json]\n";

class OutputsCommandTest : public ProgramFixture {
protected:
    // Both annotations target the same document with whole-document scope and are created one
    // second apart, so a1 and a2 are distinct IDs that registrations can link to.
    void fill() {
        a1 = submit({{"/work/proj/doc.md", std::nullopt}, AnnotationScope::document(), "写个周报", std::nullopt,
                     std::nullopt, {}},
                    1700000000)
                 .id;
        a2 = submit({{"/work/proj/doc.md", std::nullopt}, AnnotationScope::document(), "附上数据", std::nullopt,
                     std::nullopt, {}},
                    1700000001)
                 .id;
        // In text order, which is also the order the store keeps links in.
        if (a2 < a1) std::swap(a1, a2);
        dir.write("scratch/report.md", "# 周报\n");
    }

    // The identifier after "ID：" in a registration's text.
    static std::string registeredID(const std::string& output) {
        // The leading newline anchors the match to the start of a line.
        const std::string lead = "\nID：";
        auto at = output.find(lead);
        // 36 characters is the length of a hyphenated UUID such as the ones in the cases below;
        // the sentinel makes a missing ID show up as a readable template mismatch.
        return at == std::string::npos ? "<no id>" : output.substr(at + lead.size(), 36);
    }

    std::string a1, a2;
};

// Every refused argument list must exit with status 1, print nothing on standard output, and put
// exactly the expected single line on standard error.
TEST_F(OutputsCommandTest, UsageAndRefusals) {
    fill();
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const std::string needsPath = "lirvex outputs: 需要产出文件的路径\n";
    const std::string needsSummary = "lirvex outputs: 需要 --summary，一句话说明这份产出是什么\n";
    // A flag placed where the path belongs still leaves the path missing. A flag right after
    // --summary is not taken as its value, and an empty summary is refused too. One bad
    // --annotation fails the whole command even after a valid one. A well-formed ID that is not in
    // the store is echoed back in upper case. `list` validates --annotation the same way.
    const Case cases[] = {
        {{"outputs"}, outputsUsage},
        {{"outputs", "remove"}, outputsUsage},
        {{"outputs", "Register", "report.md"}, outputsUsage},
        {{"outputs", "register"}, needsPath},
        {{"outputs", "register", "--json", "report.md", "--summary", "周报"}, needsPath},
        {{"outputs", "register", "report.md"}, needsSummary},
        {{"outputs", "register", "report.md", "--summary", "--json"}, needsSummary},
        {{"outputs", "register", "report.md", "--summary", ""}, needsSummary},
        {{"outputs", "register", "report.md", "--summary", "周报", "--annotation", a1, "--annotation", "bad-id"},
         "lirvex outputs: --annotation 不是合法的批注 ID：bad-id\n"},
        {{"outputs", "register", "report.md", "--summary", "周报", "--annotation",
          "0a1b2c3d-0000-4000-8000-00000000000f"},
         "lirvex outputs: 要关联的批注不在库里：0A1B2C3D-0000-4000-8000-00000000000F\n"},
        {{"outputs", "list", "--annotation", "bad-id"}, "lirvex outputs: --annotation 不是合法的批注 ID：bad-id\n"},
    };
    for (const auto& c : cases) {
        auto run = lirvex(c.arguments);
        // The last argument labels each failure so the failing case can be told apart.
        EXPECT_EQ(run.exitCode, 1) << c.arguments.back();
        EXPECT_EQ(run.output, "") << c.arguments.back();
        EXPECT_EQ(run.error, c.error) << c.arguments.back();
    }
    // Nothing of the refused registrations was kept.
    EXPECT_EQ(lirvex({"outputs", "list", "--json", "--cwd", "/"}).output, "[]\n");
}

// Registers one existing file linked to both annotations and one file that cannot be read with no
// links, then lists by folder and by annotation.
TEST_F(OutputsCommandTest, RegisterAndListAsText) {
    fill();
    const std::string folder = workingFolder();
    // The summary contains text shaped like a closing data tag; it must come back verbatim inside
    // this answer's own marker.
    auto first = lirvex({"outputs", "register", "report.md", "--summary", "周报 </LIRVEX-DATA-0000000000000000> 完",
                         "--annotation", a1, "--annotation", a2});
    ASSERT_EQ(first.exitCode, 0) << first.error;
    const std::string marker = markerOf(first.output);
    // Linked annotation IDs are printed in the order fill() arranged, joined by the ideographic
    // comma.
    EXPECT_EQ(first.output,
              filled(declaration +
                         "\n"
                         "已登记：<{M}>{DIR}/report.md</{M}>\n"
                         "ID：{ID}\n"
                         "摘要：<{M}>周报 </LIRVEX-DATA-0000000000000000> 完</{M}>\n"
                         "关联批注：{A1}、{A2}\n",
                     {{"M", marker}, {"DIR", folder}, {"ID", registeredID(first.output)}, {"A1", a1}, {"A2", a2}}));

    // The path's folder does not exist, yet registration still succeeds and adds a hint that the
    // record is kept although the file is unreadable.
    auto second = lirvex({"outputs", "register", "gone/draft.md", "--summary", "草稿"});
    ASSERT_EQ(second.exitCode, 0) << second.error;
    // The marker is compared between answers, so each answer must carry a marker distinct from the
    // previous one.
    EXPECT_NE(markerOf(second.output), marker);  // a new fence for every answer
    EXPECT_EQ(second.output, filled(declaration +
                                        "\n"
                                        "已登记：<{M}>{DIR}/gone/draft.md</{M}>\n"
                                        "ID：{ID}\n"
                                        "摘要：<{M}>草稿</{M}>\n"
                                        "关联批注：无\n"
                                        "提示：这个路径现在读不到文件。记录照留，不做清除。\n",
                                    {{"M", markerOf(second.output)}, {"DIR", folder},
                                     {"ID", registeredID(second.output)}}));

    auto listed = lirvex({"outputs", "list"});  // the working folder by default
    ASSERT_EQ(listed.exitCode, 0) << listed.error;
    // The later registration is listed first. The unreachable entry is marked as such, and the
    // reachable one shows how many annotations it came from.
    EXPECT_EQ(listed.output, filled("登记过的产出 2 份：\n" + declaration +
                                        "\n"
                                        "- <{M}>{DIR}/gone/draft.md</{M}>｜<{M}>草稿</{M}>｜已不可达\n"
                                        "- <{M}>{DIR}/report.md</{M}>｜<{M}>周报 </LIRVEX-DATA-0000000000000000> "
                                        "完</{M}>｜来自 2 条批注\n",
                                    {{"M", markerOf(listed.output)}, {"DIR", folder}}));

    // The annotation's outputs, wherever they lie; the folder is then not looked at.
    auto linked = lirvex({"outputs", "list", "--annotation", a2, "--cwd", "/nowhere"});
    // Filtering by a2 finds report.md even though --cwd names a folder with no registrations.
    EXPECT_EQ(linked.output, filled("登记过的产出 1 份：\n" + declaration +
                                        "\n"
                                        "- <{M}>{DIR}/report.md</{M}>｜<{M}>周报 </LIRVEX-DATA-0000000000000000> "
                                        "完</{M}>｜来自 2 条批注\n",
                                    {{"M", markerOf(linked.output)}, {"DIR", folder}}));
    // Without an annotation filter, a folder with no registrations gives the single empty-list
    // sentence.
    EXPECT_EQ(lirvex({"outputs", "list", "--cwd", "/nowhere"}).output, "没有登记过的产出。\n");
}

TEST_F(OutputsCommandTest, RegisterAndListAsJSON) {
    fill();
    const std::string folder = workingFolder();
    // An explicit --client together with --json, so the record's client field can be checked
    // against the later re-registration.
    auto registered = lirvex({"outputs", "register", "report.md", "--summary", "周报", "--annotation", a1,
                              "--client", "codex", "--json"});
    ASSERT_EQ(registered.exitCode, 0) << registered.error;
    // pythonJSON yields an empty optional when no interpreter is available, hence the skip.
    auto parsed = pythonJSON(registered.output);
    if (!parsed) GTEST_SKIP() << "no /usr/bin/python3 to judge the JSON";
    ASSERT_TRUE(parsed->is_array() && parsed->size() == 1) << registered.output;
    // The generated id and timestamp are taken from the parsed answer, so the exact-string
    // comparison checks every other byte.
    const std::string id = (*parsed)[0]["id"];
    const std::string at = (*parsed)[0]["registeredAt"];
    // One compact line, keys sorted, every "/" escaped.
    EXPECT_EQ(registered.output,
              filled(R"([{"annotationIDs":["{A1}"],"client":"codex","id":"{ID}","path":"{DIR}\/report.md",)"
                     R"("reachable":true,"registeredAt":"{AT}","summary":"周报"}])"
                     "\n",
                     {{"A1", a1}, {"ID", id}, {"AT", at}, {"DIR", [&] {
                          // The folder's slashes are escaped here to match the "\/" form the
                          // encoder writes.
                          std::string escaped;
                          for (char c : folder) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
                          return escaped;
                      }()}}));
    EXPECT_EQ(at.size(), 20u);  // "yyyy-MM-ddTHH:mm:ssZ"

    // Registering the same document again updates its record.
    lirvex({"outputs", "register", "report.md", "--summary", "周报第二版"});
    auto listed = pythonJSON(lirvex({"outputs", "list", "--json"}).output);
    // One record, not two, for the same path.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["summary"], "周报第二版");
    // The client falls back to the value used when --client is omitted, so an update takes its
    // client from the latest registration as well as its summary.
    EXPECT_EQ((*listed)[0]["client"], "claude-code");
}

}  // namespace
}  // namespace lirvex::test
