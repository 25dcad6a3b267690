// The XML scan: outline of elements, every finding with its severity and range, and the limits.
#include "tests/viewers-structured/ScanTestSupport.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using test::scanText;
using Severity = StructuredTextDiagnosticSeverity;

// One expected diagnostic: its severity, the UTF-16 range it marks and its exact message.
struct Finding {
    Severity severity;
    std::int64_t location;
    std::int64_t length;
    std::string message;
};

void expectFindings(const StructuredTextScanResult& result, const std::vector<Finding>& expected) {
    // A count mismatch ends this helper at once, so the pairwise checks below only run on lists of
    // equal length, compared in order.
    ASSERT_EQ(result.diagnostics.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(result.diagnostics[i].severity, expected[i].severity);
        EXPECT_EQ(result.diagnostics[i].range, (NSRange{expected[i].location, expected[i].length}));
        EXPECT_EQ(result.diagnostics[i].message, expected[i].message);
    }
}

TEST(XMLScan, ElementsOutlineAtTheirOpeningBracket) {
    // An empty text scans to a result equal to a default one, with no outline and no findings.
    EXPECT_EQ(scanText("", StructuredTextProfile::xml), StructuredTextScanResult{});
    const auto result = scanText("<?xml version=\"1.0\"?>\n<root a=\"x>y\">\n  <first/>\n  <second>t</second>\n</root>",
                                 StructuredTextProfile::xml);
    EXPECT_TRUE(result.diagnostics.empty());
    ASSERT_EQ(result.outline.size(), 1u);
    const auto& root = result.outline[0];
    EXPECT_EQ(root.title, "root");
    EXPECT_EQ(root.line, 2);
    // The declaration is 21 units and its line break one, so <root starts at 22. Its 14-unit tag,
    // a line break and two spaces put <first/ at 39. The quoted > inside a="x>y" does not end the
    // tag.
    EXPECT_EQ(root.utf16Location, 22);
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0].title, "first");
    EXPECT_EQ(root.children[0].line, 3);
    EXPECT_EQ(root.children[0].utf16Location, 39);
    EXPECT_EQ(root.children[1].title, "second");
    EXPECT_EQ(root.children[1].line, 4);
}

TEST(XMLScan, MarkupThatIsNotAnElementAddsNothing) {
    const auto result = scanText("<r><!-- <x> --><![CDATA[<y>]]><?pi <z>?><!NOTATION n SYSTEM \"a>b\"></r>",
                                 StructuredTextProfile::xml);
    // A comment, a CDATA section, a processing instruction and a notation declaration hold <x>,
    // <y>, <z> and a quoted >, yet none of them becomes an element or a finding.
    EXPECT_TRUE(result.diagnostics.empty());
    ASSERT_EQ(result.outline.size(), 1u);
    EXPECT_TRUE(result.outline[0].children.empty());
}

// Inside an internal subset, comments and processing instructions are free text: an apostrophe
// there opens no quote that would swallow the rest of the document.
TEST(XMLScan, InternalSubsetCommentsHoldAnyText) {
    for (const std::string markup : {"<!-- doesn't -->", "<?pi don't ?>", "<!-- \"[>'] -->"}) {
        const std::string text = "<!DOCTYPE a [\n" + markup + "\n]>\n<a><b/></a>";
        SCOPED_TRACE(text);
        const auto result = scanText(text, StructuredTextProfile::xml);
        // The DTD warning spans the 9 units of <!DOCTYPE at the start.
        expectFindings(result, {{Severity::warning, 0, 9, "XML DTD 仅作文本显示，未解析外部或内部实体"}});
        const std::int64_t root = 14 + static_cast<std::int64_t>(markup.size()) + 1 + 3;
        ASSERT_EQ(result.outline.size(), 1u);
        EXPECT_EQ(result.outline[0].title, "a");
        EXPECT_EQ(result.outline[0].line, 4);
        EXPECT_EQ(result.outline[0].utf16Location, root);
        ASSERT_EQ(result.outline[0].children.size(), 1u);
        EXPECT_EQ(result.outline[0].children[0].utf16Location, root + 3);
    }
    // Without its closer the comment runs to the end, and so does the declaration.
    expectFindings(scanText("<!DOCTYPE a [ <!-- x ]><a/>", StructuredTextProfile::xml),
                   {{Severity::warning, 0, 9, "XML DTD 仅作文本显示，未解析外部或内部实体"},
                    {Severity::error, 0, 1, "XML 声明缺少闭合尖括号"}});
}

TEST(XMLScan, FindingsWithTheirRanges) {
    struct Case {
        std::string text;
        std::vector<Finding> findings;
    };
    // 4,100 spaces push the declaration past its 4,096-unit bound. The error marks one unit at
    // offset 2, where the declaration's name begins.
    const std::string longPI = "<?xml " + std::string(4100, ' ') + "?><r/>";
    // In these cases the unclosed-element error comes after the others and names only the
    // innermost open element, at its opening bracket. The encoding error spans from xml up to the
    // ?>, offsets 2 to 41, and lower-cases the name. Closing-tag names compare case-sensitively,
    // XInclude is recognised under both the xi and x prefixes and in capitals, and a bare & or >
    // in text is no finding.
    const std::vector<Case> cases = {
        {"<r><a>\n<!-- oops <b>",
         {{Severity::error, 7, 1, "XML 注释 缺少闭合标记"}, {Severity::error, 3, 1, "XML 元素 <a> 未闭合"}}},
        {"<![CDATA[x", {{Severity::error, 0, 1, "XML CDATA 缺少闭合标记"}}},
        {"<!doctype r [ <!ENTITY e \"a>b\"> ]><r/>",
         {{Severity::warning, 0, 9, "XML DTD 仅作文本显示，未解析外部或内部实体"}}},
        {"<!ENTITY x \"y\"><r/>", {{Severity::warning, 0, 8, "XML entity 声明仅作文本显示，未解析或展开"}}},
        {"<!FOO [ > ", {{Severity::error, 0, 1, "XML 声明缺少闭合尖括号"}}},
        {"<r/><?pi x", {{Severity::error, 4, 1, "XML 处理指令缺少 ?>"}}},
        {"<?XML-Stylesheet href=\"a\"?><r/>",
         {{Severity::warning, 0, 16, "XML stylesheet 指令仅作文本显示，未载入或执行"}}},
        {"<?xml version='1.0' encoding=\"ISO-8859-1\"?><r/>",
         {{Severity::error, 2, 39, "XML encoding=\"iso-8859-1\" 不在安全白名单；仅接受 UTF-8/UTF-16"}}},
        {"<?xml version='1.0' encoding = 'Utf-8'?><r/>", {}},
        {"<?xml encoding=\"UTF-16LE\"?><r/>", {}},
        {"<?xml version='1.0' encoding=utf-7?><r/>", {}},
        {longPI, {{Severity::error, 2, 1, "XML encoding 声明超过 4,096 个 UTF-16 单元"}}},
        {"<a></a b>", {{Severity::error, 3, 1, "XML 闭合标签格式无效"}, {Severity::error, 0, 1, "XML 元素 <a> 未闭合"}}},
        {"<a>\n</a\n>", {}},
        {"<a></a \t\r\n>", {}},
        {"</x >", {{Severity::error, 0, 5, "XML 出现无对应开始标签的 </x>"}}},
        {"<a><b></a></b>",
         {{Severity::error, 6, 4, "XML 闭合标签 </a> 与 <b> 不匹配"}, {Severity::error, 10, 4, "XML 闭合标签 </b> 与 <a> 不匹配"}}},
        {"<r>a < b</r>", {{Severity::error, 5, 1, "XML 开始标签缺少元素名"}}},
        {"<r><a x<y=\"1\"/></r>", {{Severity::error, 7, 1, "XML 标签属性区出现未转义的 <"}}},
        {"<r><a", {{Severity::error, 3, 1, "XML 开始标签缺少闭合尖括号"}, {Severity::error, 3, 1, "XML 元素 <a> 未闭合"}}},
        // Cut off inside a quoted value that happens to end with `>`: no bracket error, still open.
        {"<r><a x=\"1>", {{Severity::error, 3, 1, "XML 元素 <a> 未闭合"}}},
        {"<r><xi:include href=\"x\"/><x:INCLUDE/></r>",
         {{Severity::warning, 4, 10, "XML XInclude 仅作文本显示，未读取任何外部资源"},
          {Severity::warning, 26, 9, "XML XInclude 仅作文本显示，未读取任何外部资源"}}},
        {"<r>a & b > c</r>", {}},
        {"<R></r>", {{Severity::error, 3, 4, "XML 闭合标签 </r> 与 <R> 不匹配"}}},
    };
    for (const auto& c : cases) {
        // The trace keeps 60 characters, enough to tell the cases apart without printing all 4,100
        // spaces.
        SCOPED_TRACE(c.text.substr(0, 60));
        expectFindings(scanText(c.text, StructuredTextProfile::xml), c.findings);
    }
}

TEST(XMLScan, NestingLimitEndsTheScan) {
    std::string ok, tooDeep;
    // 256 nested <e> elements, three units each, close without a finding: 256 levels are within
    // the limit.
    for (int i = 0; i < 256; ++i) ok += "<e>";
    for (int i = 0; i < 256; ++i) ok += "</e>";
    const auto accepted = scanText(ok, StructuredTextProfile::xml);
    EXPECT_TRUE(accepted.diagnostics.empty());
    for (int i = 0; i < 257; ++i) tooDeep += "<e>";
    tooDeep += "<after/>";
    const auto refused = scanText(tooDeep, StructuredTextProfile::xml);
    // The 257th <e> opens at 256 × 3 = 768 and ends the scan, so <after/> adds nothing. The
    // unclosed report names the 256th, at 765.
    expectFindings(refused, {{Severity::error, 768, 1, "XML 嵌套超过 256 层安全上限"},
                             {Severity::error, 765, 1, "XML 元素 <e> 未闭合"}});
    EXPECT_EQ(refused.outline.size(), 1u);
    std::int64_t depth = 0;
    // Walking first children from the root takes 255 steps, so 256 elements, the root included,
    // are in the outline.
    for (const auto* item = &refused.outline[0]; !item->children.empty(); item = &item->children[0]) ++depth;
    EXPECT_EQ(depth, 255);
}

TEST(XMLScan, LongNamesAreCutInTheOutline) {
    const std::string name(300, 'n');
    // Element names go through the same 256-unit title cut as other outline titles.
    const auto result = scanText("<" + name + "/>", StructuredTextProfile::xml);
    ASSERT_EQ(result.outline.size(), 1u);
    EXPECT_EQ(result.outline[0].title, std::string(256, 'n') + "…");
}

TEST(XMLScan, OutlineBudgetLeavesLaterElementsUnoutlinedButChecked) {
    std::string text = "<r>";
    // 4,100 children of <r>, seven units each, exceed the outline budget: the root and 4,095
    // children fill the 4,096 items.
    for (int i = 0; i < 4100; ++i) text += "<a></a>";
    text += "<b></c></r>";
    const auto result = scanText(text, StructuredTextProfile::xml);
    EXPECT_TRUE(result.outlineWasTruncated);
    ASSERT_EQ(result.outline.size(), 1u);
    EXPECT_EQ(result.outline[0].children.size(), 4095u);
    // The mismatch is still reported at 3 + 7 × 4100 + 3, past "<r>", the children and "<b>", so
    // checking goes on where outlining stopped.
    expectFindings(result, {{Severity::error, 3 + 7 * 4100 + 3, 4, "XML 闭合标签 </c> 与 <b> 不匹配"}});
}

}  // namespace
}  // namespace lirvex
