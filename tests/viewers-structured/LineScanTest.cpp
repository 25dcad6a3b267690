// The YAML and TOML line scans: outline by indentation and by table header, the few findings,
// and the nesting budget.
#include "tests/viewers-structured/ScanTestSupport.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using test::scanText;

// The outline as "title@line:offset" with children in parentheses, for compact comparison.
std::string shape(const std::vector<StructuredTextOutlineItem>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ' ';
        // Line is 1-based and the offset is the UTF-16 unit where the title starts; children
        // recurse in parentheses and siblings are separated by one blank.
        out += item.title + "@" + std::to_string(item.line) + ":" + std::to_string(item.utf16Location);
        if (!item.children.empty()) out += "(" + shape(item.children) + ")";
    }
    return out;
}

std::string messages(const StructuredTextScanResult& result) {
    std::string out;
    for (const auto& d : result.diagnostics) {
        // Each finding becomes message@location+length, and the trailing ";" makes an empty string
        // mean exactly "no findings".
        out += d.message + "@" + std::to_string(d.range.location) + "+" + std::to_string(d.range.length) + ";";
    }
    return out;
}

// One case: outline is the expected shape() string and findings is the expected messages() string.
struct LineCase {
    std::string text;
    std::string outline;
    std::string findings;
};

TEST(YAMLScan, OutlineAndFindings) {
    // Worked offsets: in the first case b is indented under a, so it becomes a's child at 5 + 2 =
    // 7. In "- name: x" the key after the dash sits at 2, and "value" at 12 is its sibling. "a:b:
    // c" yields no key, while "k:" and "k:#c" do. A tag finding marks the "!" at 3 with length 1;
    // quoted or commented text raises none.
    const std::vector<LineCase> cases = {
        {"a: 1\n  b: 2\nc: 3", "a@1:0(b@2:7) c@3:12", ""},
        {"- name: x\n  value: y", "name@1:2 value@2:12", ""},
        {"list:\n- a: 1\n  b: 2\n-\n  c: 3", "list@1:0(a@2:8 b@3:15 c@5:24)", ""},
        {"t: 12:30", "t@1:0", ""},
        {"a:b: c", "", ""},
        {"'a:b': 1", "'a:b'@1:0", ""},
        {"k:", "k@1:0", ""},
        {"k:#c", "k@1:0", ""},
        {"# a: 1\n  \n\t\n\t# b: 2", "", ""},
        {"a: !!str x", "a@1:0", "YAML tag 仅作文本显示，未解析或实例化对象@3+1;"},
        {"a: '!x'", "a@1:0", ""},
        {"a: it's # x !y: 2", "a@1:0", ""},
        {"a: b # !c: d", "a@1:0", ""},
        {"r:\n\ta: 1", "r@1:0(a@2:4)", "YAML 缩进包含 Tab；仅显示原文，不尝试修复@3+1;"},
        {" : x\n\"q\\\": 1\": 2", "\"q\\\": 1\"@2:5", ""},
        {"a: 1\r\nb: 2\rc: 3", "a@1:0 b@2:6 c@3:11", ""},
        // A block scalar's lines are text: a tab after their indentation is content.
        {"a: |\n  \tx\nb: 1", "a@1:0 b@3:10", ""},
        {"a: >-\n  x: \t!y\n\n  \tz\nb: 1", "a@1:0 b@5:21", ""},
        {"- |\n \tx", "", ""},
        {"a: !!str |  # c\n  \tx", "a@1:0", "YAML tag 仅作文本显示，未解析或实例化对象@3+1;"},
        {"- a: |2\n    \tx\n  b: 1", "a@1:2 b@3:17", ""},
        {"a:\n  - |\n    \tx\n  - y\nc: 1", "a@1:0 c@5:22", ""},
        {"a: |\n\tx", "a@1:0", "YAML 缩进包含 Tab；仅显示原文，不尝试修复@5+1;"},
        {"a: '|'\n\tb: 1", "a@1:0(b@2:8)", "YAML 缩进包含 Tab；仅显示原文，不尝试修复@7+1;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = scanText(c.text, StructuredTextProfile::yaml);
        EXPECT_EQ(shape(result.outline), c.outline);
        EXPECT_EQ(messages(result), c.findings);
    }
}

// A block scalar that is a document's whole node (on the document's first line, or after `---`)
// holds text like one under a key: a tab after its lines' indentation is content. Every text here
// without a finding is one that PyYAML reads; column 0 ends the scalar, so a tab there is still
// indentation.
TEST(YAMLScan, TopLevelBlockScalarLinesAreText) {
    const std::string tab = "YAML 缩进包含 Tab；仅显示原文，不尝试修复";
    const std::vector<LineCase> cases = {
        {"|\n literal\n \ttext\n", "", ""},
        {"--- |\n literal\n \ttext\n", "", ""},
        {">\n  foo \n \n  \t bar\n\n  baz\n", "", ""},
        {"--- >-\n x\n \ty", "", ""},
        {"|-\n x: 1\n \ty", "", ""},
        {"&a >2\n   x\n  \ty", "", ""},
        {"# c\n\n--- !!str |+\n x\n \ty", "", "YAML tag 仅作文本显示，未解析或实例化对象@9+1;"},
        {"a: 1\n---\n|\n x\n \ty", "a@1:0", ""},
        {"a\n...\n--- |\n x\n \ty", "", ""},
        {"|\n x\n \ty\n---\nb: 1", "b@5:13", ""},
        {"--- |\n x\n \ty\n--- >\n a\n \tb\n---\nk: |\n \tv\nz: 1", "k@8:30 z@10:39", ""},
        // Still tabs in indentation.
        {"a: 1\n\tb: 2", "a@1:0(b@2:6)", tab + "@5+1;"},
        {"|\n x\n\ty", "", tab + "@5+1;"},
        {"--- |\n x\n\tk: 1", "k@3:10", tab + "@9+1;"},
        {"a: 1\n|\n \tb: 2", "a@1:0(b@3:9)", tab + "@7+2;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = scanText(c.text, StructuredTextProfile::yaml);
        EXPECT_EQ(shape(result.outline), c.outline);
        EXPECT_EQ(messages(result), c.findings);
    }
}

TEST(YAMLScan, DeeperThanTheBudgetAttachesToTheLastLevel) {
    std::string text;
    for (int i = 0; i < 258; ++i) text += std::string(static_cast<std::size_t>(i), ' ') + "k" + std::to_string(i) + ":\n";
    const auto result = scanText(text, StructuredTextProfile::yaml);
    ASSERT_EQ(result.diagnostics.size(), 2u);
    EXPECT_EQ(result.diagnostics[0].message, "YAML 层级超过 256 层安全上限，后续层级不再展开");
    EXPECT_EQ(result.diagnostics[0].line, 257);
    EXPECT_EQ(result.diagnostics[0].column, 257);
    EXPECT_EQ(result.diagnostics[0].range.length, 4);  // k256
    EXPECT_EQ(result.diagnostics[1].line, 258);
    // Walk 255 steps down from k0 to reach k255, under which both over-deep keys attach.
    const auto* item = &result.outline.at(0);
    for (int level = 1; level < 256; ++level) item = &item->children.at(0);
    EXPECT_EQ(item->title, "k255");
    ASSERT_EQ(item->children.size(), 2u);
    EXPECT_EQ(item->children[0].title, "k256");
    EXPECT_EQ(item->children[1].title, "k257");
}

TEST(TOMLScan, OutlineAndFindings) {
    // Header titles start past "[" or "[[" (server at 1, items at 18 + 2 = 20), and later keys
    // attach to the last header; dotted and quoted keys keep their raw text. An unclosed header is
    // flagged over its whole line and opens no table, so "k" in the sixth case stays under "t".
    // The "]" after "#" in "[a # c]" does not close the header, and lines inside multi-line arrays
    // and triple-quoted strings are skipped.
    const std::vector<LineCase> cases = {
        {"[server]\nport = 1\n[[items]]\nname = \"x\"", "server@1:1(port@2:9) items@3:20(name@4:28)", ""},
        {"x.y = 1\n[ a.\"b c\" ]\nk=2", "x.y@1:0 a.\"b c\"@2:10(k@3:20)", ""},
        {"[a] # comment\nk = 1", "a@1:1(k@2:14)", ""},
        {"[[a]]#c\nk = 1", "a@1:2(k@2:8)", ""},
        {"[a # c]", "", "TOML 表头缺少闭合方括号；仅显示原文@0+7;"},
        {"[t]\n[a\nk = 1", "t@1:1(k@3:7)", "TOML 表头缺少闭合方括号；仅显示原文@4+2;"},
        {"[[a]\n[ ]\n= 1\n# k = 2\nplain", "", "TOML 表头缺少闭合方括号；仅显示原文@0+4;"},
        {"a = 'x=y' # c", "a@1:0", ""},
        {"\"k=1\" = 2", "\"k=1\"@1:0", ""},
        {"  b = \"#\" # =", "b@1:2", ""},
        // Lines inside a value spread over lines are neither headers nor keys.
        {"x = [\n  [1, 2],\n]\nk = 1", "x@1:0 k@4:18", ""},
        {"s = \"\"\"\n[not]\nq = 1\n\"\"\"\n[t]\nk = 2", "s@1:0 t@5:25(k@6:28)", ""},
        {"s = '''\n[x] ''' # c\n[t]", "s@1:0 t@3:21", ""},
        {"a = [ # [\n  \"]\", # ]\n]\n[t]", "a@1:0 t@4:24", ""},
        {"s = \"\"\"a\\\"\"\"\n[x]\n\"\"\"\"\"\n[t]", "s@1:0 t@4:24", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = scanText(c.text, StructuredTextProfile::toml);
        EXPECT_EQ(shape(result.outline), c.outline);
        EXPECT_EQ(messages(result), c.findings);
    }
}

TEST(LineScans, EmptyLineStartsGiveAnEmptyResult) {
    const std::u16string text = u"a: 1";
    for (auto profile : {StructuredTextProfile::yaml, StructuredTextProfile::toml}) {
        // As with JSON Lines, empty line starts give a default-constructed result for both
        // profiles.
        EXPECT_EQ(StructuredTextScanner::scan(text, {}, profile, [] { return false; }), StructuredTextScanResult{});
    }
}

}  // namespace
}  // namespace lirvex
