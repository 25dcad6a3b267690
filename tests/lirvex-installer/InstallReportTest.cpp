// The install report: readiness, the file's JSON form, merging by client and the text summary.

#include "tests/lirvex-installer/InstallerTestSupport.h"

#include "lirvex/install/InstallReport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lirvex::test {
namespace {

using ::testing::HasSubstr;

// Builds a client line whose MCP is ok, skill unsupported and hook unknown, with applied tied to
// detected; updateReady runs last so ready matches those fields. So line("a") is ready, while
// line("b", false) is neither detected nor applied and so not ready.
ClientReport line(const std::string& id, bool detected = true) {
    ClientReport client;
    client.id = id;
    client.title = "Title " + id;
    client.detected = detected;
    client.applied = detected;
    client.mcp = ProviderItemStatus::ok;
    client.skill = ProviderItemStatus::unsupported;
    client.hook = ProviderItemStatus::unknown;
    client.regions = {"cn"};
    client.updateReady();
    return client;
}

// Each case starts from a ready line, changes one field and recomputes. A not-ready result means
// that one field alone blocks readiness.
TEST(ClientReportTest, ReadinessRule) {
    struct Case {
        const char* name;
        void (*change)(ClientReport&);
        bool ready;
    };
    const std::vector<Case> cases{
        {"unknown and unsupported do not block", [](ClientReport& c) { c.mcp = ProviderItemStatus::unknown; }, true},
        {"not detected", [](ClientReport& c) { c.detected = false; }, false},
        {"not applied", [](ClientReport& c) { c.applied = false; }, false},
        {"an error", [](ClientReport& c) { c.errors = {"x"}; }, false},
        {"stale", [](ClientReport& c) { c.hook = ProviderItemStatus::stale; }, false},
        {"outdated", [](ClientReport& c) { c.skill = ProviderItemStatus::outdated; }, false},
        {"missing", [](ClientReport& c) { c.mcp = ProviderItemStatus::missing; }, false},
        {"conflict", [](ClientReport& c) { c.skill = ProviderItemStatus::conflict; }, false},
        {"no session seen plays no part", [](ClientReport& c) { c.hookActivated = false; }, true},
    };
    for (const auto& c : cases) {
        auto client = line("a");
        c.change(client);
        client.updateReady();
        EXPECT_EQ(client.ready, c.ready) << c.name;
    }

    // A detected, ready client next to an undetected one still gives a ready report. The
    // undetected line is not counted, so detectedCount is 1.
    auto report = InstallReport::make("/e", true, {line("a"), line("b", false)}, std::nullopt, 0);
    report.updateReady();
    EXPECT_TRUE(report.ready);
    EXPECT_EQ(report.detectedCount, 1);
    // With no clients at all the report is ready and counts zero.
    auto empty = InstallReport::make("/e", true, {}, std::nullopt, 0);
    empty.updateReady();
    EXPECT_TRUE(empty.ready);
    EXPECT_EQ(empty.detectedCount, 0);
    // The fourth argument is a report-level error. It blocks readiness even though every client
    // line is ready.
    auto warned = InstallReport::make("/e", true, {line("a")}, "无法建立", 0);
    warned.updateReady();
    EXPECT_FALSE(warned.ready);
}

TEST(InstallReportTest, FileFormOuterParserReadsBack) {
    auto client = line("a");
    client.binary = "/usr/local/bin/a";
    client.hookActivated = false;
    client.residualSteps = {"手工"};
    // The 1.8e9 seconds must come out as the generated_at string the script asserts. Client b
    // leaves binary and hookActivated unset.
    auto report = InstallReport::make("/Users/a/.lirvex/bin/lirvex", true, {client, line("b", false)}, std::nullopt, 1.8e9);
    report.updateReady();
    auto text = report.encoded();
    // Slashes are escaped as \/ in the text, yet the Python parser reads the path back plain. The
    // newline shows the output is spread over lines rather than written as one line.
    EXPECT_THAT(text, HasSubstr(R"("\/Users\/a\/.lirvex\/bin\/lirvex")"));
    EXPECT_THAT(text, HasSubstr("\n"));

    TempDir dir;
    auto file = dir.write("report.json", text);
    // An outside parser checks the key order, which must be sorted and snake_case. It also checks
    // that unset optional keys are left out of b rather than written as null.
    auto script = dir.write("check.py",
                            "import json, sys\n"
                            "text = open(sys.argv[1]).read()\n"
                            "doc = json.loads(text)\n"
                            "assert json.dumps(doc, sort_keys=True) == json.dumps(doc), 'keys not sorted'\n"
                            "assert list(doc) == ['clients', 'detected_count', 'entry', 'entry_is_shim', 'errors',"
                            " 'generated_at', 'ready', 'schema'], list(doc)\n"
                            "a, b = doc['clients']\n"
                            "assert list(a) == ['applied', 'binary', 'detected', 'errors', 'family', 'hook',"
                            " 'hook_activated', 'id', 'mcp', 'ready', 'regions', 'residual_steps', 'skill', 'title'], list(a)\n"
                            "assert 'binary' not in b and 'hook_activated' not in b, b\n"
                            "assert doc['entry'] == '/Users/a/.lirvex/bin/lirvex'\n"
                            "assert doc['generated_at'] == '2027-01-15T08:00:00Z'\n"
                            "assert a['hook_activated'] is False and a['mcp'] == 'ok' and a['skill'] == 'unsupported'\n"
                            "assert doc['detected_count'] == 1 and doc['ready'] is True and doc['schema'] == 1\n");
    EXPECT_EQ(pythonFailures({script.string(), file.string()}), "");
    // Decoding the encoded text must give back a report equal to the one encoded.
    EXPECT_EQ(InstallReport::decoded(text), report);
}

TEST(InstallReportTest, MergingReplacesByIDOrStartsAfresh) {
    TempDir dir;
    auto file = dir / "install-report.json";
    // The stored file holds id "a" twice, at index 0 and 2. It also holds a report error and a
    // non-shim entry, so the merge has something to overwrite.
    auto stored = InstallReport::make("/old", false, {line("a"), line("b"), line("a")}, "旧错误", 1);
    stored.updateReady();
    dir.write("install-report.json", stored.encoded());

    auto changed = line("a");
    changed.errors = {"坏了"};
    changed.updateReady();
    // Stored [a, b, a] merged with [changed a, c] gives [changed a, b, a, c]. Only the first "a"
    // is replaced; the new "c" is appended. Entry, shim flag, errors and time come from this call,
    // not from the file.
    auto merged = InstallReport::merged(file, "/new", true, {changed, line("c")}, std::nullopt, 1.8e9);
    ASSERT_EQ(merged.clients.size(), 4u);
    EXPECT_EQ(merged.clients[0], changed);          // the first line of that id, in its place
    EXPECT_EQ(merged.clients[2], stored.clients[2]);  // a second line of the same id is kept
    EXPECT_EQ(merged.clients[3].id, "c");
    EXPECT_EQ(merged.entry, "/new");
    EXPECT_TRUE(merged.entryIsShim);
    EXPECT_TRUE(merged.errors.empty());
    EXPECT_EQ(merged.generatedAt, "2027-01-15T08:00:00Z");
    EXPECT_FALSE(merged.ready);  // recomputed: client a has an error now
    // All four lines are detected, the kept duplicate included.
    EXPECT_EQ(merged.detectedCount, 4);

    // Another schema, a line without a required key, or no file: only the given lines.
    auto json = nlohmann::json::parse(stored.encoded());
    // Each broken form makes merge discard the stored file: another schema number, a client
    // without family, a wrongly typed field, and text that is not JSON.
    auto schemaTwo = json;
    schemaTwo["schema"] = 2;
    auto noFamily = json;
    noFamily["clients"][1].erase("family");
    auto wrongType = json;
    wrongType["ready"] = "yes";
    for (const auto& broken : {schemaTwo.dump(), noFamily.dump(), wrongType.dump(), std::string("{")}) {
        dir.write("install-report.json", broken);
        // The passed warning becomes the only error and makes the fresh report not ready.
        auto fresh = InstallReport::merged(file, "/new", true, {line("c")}, "警告", 5);
        ASSERT_EQ(fresh.clients.size(), 1u) << broken;
        EXPECT_EQ(fresh.errors, std::vector<std::string>{"警告"});
        EXPECT_FALSE(fresh.ready);
    }
    std::filesystem::remove(file);
    // With no file at all, only the given line is kept.
    EXPECT_EQ(InstallReport::merged(file, "/new", true, {line("c")}, std::nullopt, 5).clients.size(), 1u);
}

// Client c, which is undetected, gets no line in the summary.
TEST(InstallReportTest, TextSummaryListsDetectedClientsOnly) {
    auto a = line("a");
    a.residualSteps = {"重启"};
    a.hookActivated = false;
    auto b = line("b");
    b.hook = ProviderItemStatus::stale;
    b.errors = {"hook 安装失败：x"};
    b.hookActivated = true;
    b.updateReady();
    // Client a is ready but never saw a session through its hook, so it gets a verify hint. Client
    // b has a stale hook and an error, so it is not ready. The false shim flag adds the warning
    // line near the end.
    auto report = InstallReport::make("/bin/lirvex", false, {a, b, line("c", false)}, std::nullopt, 0);
    report.updateReady();
    EXPECT_EQ(report.text("/data/install-report.json"),
              "\n—— 接入报告 ——\n"
              "Title a：MCP ✓ · Skill 不适用 · hook 未知 → 就绪\n"
              "  · 还需：重启\n"
              "  · hook 尚未真正执行过：跑一次 lirvex verify a 复检\n"
              "Title b：MCP ✓ · Skill 不适用 · hook 旧路径 → 未就绪\n"
              "  ✗ hook 安装失败：x\n"
              "⚠ 入口不是软链（/bin/lirvex），换构建后需重跑本命令\n"
              "报告：/data/install-report.json\n");
}

}  // namespace
}  // namespace lirvex::test
