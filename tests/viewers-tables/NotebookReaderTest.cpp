// The notebook reader on notebooks laid out as the notebook programs write them (data/*.ipynb)
// and on small documents for each budget and each damaged shape; then the prepared display form.
#include "tests/support/Thrown.h"
#include "tests/viewers-tables/TablesTestSupport.h"
#include "tests/support/MarkdownTexts.h"

#include <cmark-gfm.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>

namespace lirvex {

// Readable failure output for the entries.
void PrintTo(const NotebookOutput& output, std::ostream* out) {
    *out << output.id << ": ";
    std::visit([&](const auto& content) {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, NotebookOutput::Text>) *out << "text " << testing::PrintToString(content.text);
        if constexpr (std::is_same_v<T, NotebookOutput::Image>) *out << "image " << content.mimeType << " " << content.data.size();
        if constexpr (std::is_same_v<T, NotebookOutput::Blocked>) *out << "blocked " << content.summary;
        if constexpr (std::is_same_v<T, NotebookOutput::Failure>) *out << "failure " << content.message;
    }, output.content);
}

namespace {

using ErrorKind = NotebookParserError::Kind;

NotebookDocument readNotebook(std::string_view data, const NotebookBudgets& budgets = {}) {
    return NotebookParser::parse(data, budgets, test::neverCancelled);
}

NotebookDocument readFixture(const char* name) {
    return readNotebook(test::fileContents(std::string(LIRVEX_TEST_DATA_DIR) + "/" + name));
}

NotebookParserError notebookError(std::string_view data, const NotebookBudgets& budgets = {}) {
    return test::thrownOr<NotebookParserError>([&] { readNotebook(data, budgets); }, NotebookParserError::emptyFile());
}

// A notebook of the given cells (each a JSON object text).
std::string notebookOf(const std::vector<std::string>& cells) {
    std::string text = R"({"nbformat": 4, "nbformat_minor": 5, "metadata": {}, "cells": [)";
    for (std::size_t i = 0; i < cells.size(); ++i) text += (i ? "," : "") + cells[i];
    return text + "]}";
}

std::string codeCell(const std::string& outputs) {
    return R"({"cell_type": "code", "source": "x", "outputs": [)" + outputs + "]}";
}

NotebookOutput textEntry(std::string id, NotebookOutput::TextKind kind, std::string text,
                         std::optional<std::string> stream = std::nullopt) {
    return {std::move(id), NotebookOutput::Text{kind, std::move(text), std::move(stream)}};
}
NotebookOutput blockedEntry(std::string id, std::string summary) { return {std::move(id), NotebookOutput::Blocked{std::move(summary)}}; }
NotebookOutput failureEntry(std::string id, std::string message) { return {std::move(id), NotebookOutput::Failure{std::move(message)}}; }

TEST(NotebookReaderTest, ReadsAJupyterNotebookWithStreamsResultsImagesAndErrors) {
    const NotebookDocument document = readFixture("analysis.ipynb");
    EXPECT_EQ(document.formatMajor, 4);
    EXPECT_EQ(document.formatMinor, 5);
    EXPECT_EQ(document.metadata, (NotebookDocument::Metadata{"python3", "Python 3 (ipykernel)", "python"}));
    ASSERT_EQ(document.cells.size(), 5u);

    const std::string intro = "# Sales analysis\n\nThe **quarterly** numbers, read from `sales.csv`.";
    EXPECT_EQ(document.cells[0], (NotebookCell{"intro-0", NotebookCell::Kind::markdown, intro, std::nullopt, {}}));

    const std::string load = "import pandas as pd\ndf = pd.read_csv('sales.csv')\nprint(f'loaded {len(df)} rows')\ndf.head(1)";
    const std::string table = "   quarter  total\n0       Q1    120";
    const NotebookCell expectedLoad{
        "load-1", NotebookCell::Kind::code, load, NotebookCell::ExecutionCount{std::int64_t{1}},
        {textEntry("cell-1-output-0", NotebookOutput::TextKind::stream, "loaded 4 rows\nok\n", "stdout"),
         textEntry("cell-1-output-1-text-plain", NotebookOutput::TextKind::plain, table),
         // The compact JSON of {"value": [...]} with "/" written as "\/".
         blockedEntry("cell-1-output-1-blocked-0", "已拦截主动或未知 MIME：text/html（约 52 字节）")}};
    EXPECT_EQ(document.cells[1], expectedLoad);

    const NotebookCell& plot = document.cells[2];
    ASSERT_EQ(plot.outputs.size(), 1u);
    EXPECT_EQ(plot.outputs[0].id, "cell-2-output-0-image/png");
    const auto* image = std::get_if<NotebookOutput::Image>(&plot.outputs[0].content);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->mimeType, "image/png");
    ASSERT_EQ(image->data.size(), 70u);  // the Base64 text's line breaks are skipped
    EXPECT_EQ(std::vector<std::uint8_t>(image->data.begin(), image->data.begin() + 8),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    EXPECT_EQ(std::vector<std::uint8_t>(image->data.end() - 4, image->data.end()),
              (std::vector<std::uint8_t>{0xAE, 0x42, 0x60, 0x82}));
    EXPECT_EQ(image->displaySize, (NotebookOutput::ImageDisplaySize{640, 480}));

    EXPECT_EQ(document.cells[3].outputs,
              (std::vector<NotebookOutput>{blockedEntry("cell-3-output-0", "已拦截 error 输出（约 160 字节）")}));
    EXPECT_EQ(document.cells[4], (NotebookCell{"notes-4", NotebookCell::Kind::raw, "raw text stays as it is", std::nullopt, {}}));

    EXPECT_EQ(document.sourceUTF8Bytes, static_cast<std::int64_t>(intro.size() + load.size() + 31 + 1 + 23));
    EXPECT_EQ(document.decodedOutputBytes, static_cast<std::int64_t>(26 + table.size() + 70));
}

TEST(NotebookReaderTest, ReadsAColabNotebookWithBrokenAndWithheldRepresentations) {
    const NotebookDocument document = readFixture("colab.ipynb");
    EXPECT_EQ(document.formatMinor, 0);
    EXPECT_EQ(document.metadata, (NotebookDocument::Metadata{"python3", "Python 3", "python"}));
    ASSERT_EQ(document.cells.size(), 2u);
    const NotebookCell& first = document.cells[0];
    EXPECT_EQ(first.id, "cell-0");
    EXPECT_EQ(first.executionCount, std::nullopt);
    ASSERT_EQ(first.outputs.size(), 4u);
    EXPECT_EQ(first.outputs[0], failureEntry("cell-0-output-0-image/png", "image/png Base64 已损坏"));
    EXPECT_EQ(first.outputs[1].id, "cell-0-output-0-image/jpeg");
    const auto* jpeg = std::get_if<NotebookOutput::Image>(&first.outputs[1].content);
    ASSERT_NE(jpeg, nullptr);
    EXPECT_EQ(jpeg->data.size(), 14u);
    // The per-type width of 0 wins over the top-level 5,000 and is unusable; the height comes
    // from the top level.
    EXPECT_EQ(jpeg->displaySize, (NotebookOutput::ImageDisplaySize{std::nullopt, 300}));
    EXPECT_EQ(first.outputs[2],
              blockedEntry("cell-0-output-0-blocked-0", "已拦截主动或未知 MIME：application/vnd.colab-display-data+json（约 48 字节）"));
    EXPECT_EQ(first.outputs[3], blockedEntry("cell-0-output-1-blocked-0", "已拦截主动或未知 MIME：application/javascript（约 20 字节）"));
    EXPECT_EQ(document.cells[1].id, "cell-1");
    EXPECT_EQ(document.decodedOutputBytes, 14);
}

TEST(NotebookReaderTest, WholeFileTroubleFailsTheRead) {
    struct Case {
        const char* name;
        std::string data;
        NotebookParserError expected;
        std::string message;
    };
    const Case cases[] = {
        {"empty", "", NotebookParserError::emptyFile(), "Notebook 文件为空"},
        {"top-level array", "[]", NotebookParserError::invalidJSON(), "Notebook 不是有效的 JSON"},
        {"not JSON", "{nbformat: 4}", NotebookParserError::invalidJSON(), "Notebook 不是有效的 JSON"},
        {"no nbformat", R"({"cells": []})", NotebookParserError::unsupportedVersion(std::nullopt), "Notebook 缺少 nbformat 版本"},
        {"string nbformat", R"({"nbformat": "4", "cells": []})", NotebookParserError::unsupportedVersion(std::nullopt),
         "Notebook 缺少 nbformat 版本"},
        {"Boolean nbformat", R"({"nbformat": true, "cells": []})", NotebookParserError::unsupportedVersion(std::nullopt),
         "Notebook 缺少 nbformat 版本"},
        {"version 3", R"({"nbformat": 3, "worksheets": []})", NotebookParserError::unsupportedVersion(3),
         "不支持 Notebook v3，当前仅支持 v4"},
        {"no cells", R"({"nbformat": 4})", NotebookParserError::missingCells(), "Notebook 缺少 cells 数组"},
        {"cells not an array", R"({"nbformat": 4, "cells": {}})", NotebookParserError::missingCells(), "Notebook 缺少 cells 数组"},
        {"65 levels", std::string(65, '[') + std::string(65, ']'), NotebookParserError::excessiveJSONDepth(64),
         "Notebook JSON 嵌套过深（上限 64 层）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NotebookParserError error = notebookError(c.data);
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(error.errorDescription(), c.message);
    }
    EXPECT_EQ(readNotebook(R"({"nbformat": 4.5, "cells": []})").cells.size(), 0u);
    // 64 levels pass the depth check (and then fail as JSON that is not an object); brackets
    // inside strings, also after an escaped quote, and surplus closers do not count.
    EXPECT_EQ(notebookError(std::string(64, '[') + std::string(64, ']')).kind(), ErrorKind::invalidJSON);
    const std::string quoted = R"({"nbformat": 4, "cells": [], "x": "\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})";
    EXPECT_EQ(readNotebook(quoted).cells.size(), 0u);
    EXPECT_EQ(notebookError("]]]]" + std::string(64, '[')).kind(), ErrorKind::invalidJSON);

    NotebookBudgets small;
    small.maximumFileBytes = 30;
    const std::string thirty = R"({"nbformat":4,"cells":[]}     )";
    ASSERT_EQ(thirty.size(), 30u);
    EXPECT_EQ(readNotebook(thirty, small).cells.size(), 0u);
    EXPECT_EQ(notebookError(thirty + " ", small), NotebookParserError::fileTooLarge(30));
    EXPECT_EQ(notebookError(thirty + " ", small).errorDescription(), "Notebook 超过文件预算（上限 30 字节）");
}

TEST(NotebookReaderTest, CellAndOutputBudgetsFailTheReadOrCutTheCell) {
    NotebookBudgets budgets;
    budgets.maximumCells = 2;
    EXPECT_EQ(notebookError(notebookOf({"{}", "{}", "{}"}), budgets), NotebookParserError::tooManyCells(2));
    EXPECT_EQ(notebookError(notebookOf({"{}", "{}", "{}"}), budgets).errorDescription(), "Notebook cell 数超过预算（上限 2）");

    NotebookBudgets perCell;
    perCell.maximumSourceBytesPerCell = 3;
    EXPECT_EQ(readNotebook(notebookOf({R"({"source": "abc"})"}), perCell).sourceUTF8Bytes, 3);
    EXPECT_EQ(notebookError(notebookOf({"{}", "{}", R"({"source": ["ab", "cd"]})"}), perCell),
              NotebookParserError::sourceTooLarge(2, 3));
    EXPECT_EQ(NotebookParserError::sourceTooLarge(2, 4'194'304).errorDescription(), "第 3 个 cell 源码超过预算（上限 4194304 字节）");

    NotebookBudgets total;
    total.maximumTotalSourceBytes = 5;
    EXPECT_EQ(readNotebook(notebookOf({R"({"source": "abc"})", R"({"source": ["d", "e"]})"}), total).sourceUTF8Bytes, 5);
    EXPECT_EQ(notebookError(notebookOf({R"({"source": "abc"})", R"({"source": "def"})"}), total),
              NotebookParserError::totalSourceTooLarge(5));

    // 2,001 outputs: the notice, then outputs 0 to 1999; the last counts toward no total.
    std::string outputs;
    for (int k = 0; k < 2'001; ++k) outputs += std::string(k ? "," : "") + R"({"output_type": "stream", "text": "x"})";
    const NotebookDocument cut = readNotebook(notebookOf({codeCell(outputs)}));
    ASSERT_EQ(cut.cells[0].outputs.size(), 2'001u);
    EXPECT_EQ(cut.cells[0].outputs[0], failureEntry("cell-0-outputs-limit", "该 cell 输出过多，已按安全预算截断"));
    EXPECT_EQ(cut.cells[0].outputs.back().id, "cell-0-output-1999");
    EXPECT_EQ(cut.decodedOutputBytes, 2'000);

    NotebookBudgets few;
    few.maximumOutputs = 3;
    const std::string two = R"({"output_type": "stream", "text": "x"},{"output_type": "stream", "text": "y"})";
    EXPECT_EQ(readNotebook(notebookOf({codeCell(two)}), few).cells[0].outputs.size(), 2u);
    EXPECT_EQ(notebookError(notebookOf({codeCell(two), codeCell(two)}), few), NotebookParserError::tooManyOutputs(3));
    // A negative per-cell budget reads no outputs instead of crashing.
    NotebookBudgets negative;
    negative.maximumOutputsPerCell = -1;
    EXPECT_EQ(readNotebook(notebookOf({codeCell(two)}), negative).cells[0].outputs,
              (std::vector<NotebookOutput>{failureEntry("cell-0-outputs-limit", "该 cell 输出过多，已按安全预算截断")}));
}

TEST(NotebookReaderTest, DamagedCellsAndOutputsBecomePlaceholders) {
    const NotebookDocument document = readNotebook(notebookOf({
        "42",
        "{}",
        R"({"id": " same ", "cell_type": "Code", "source": ["a", 1], "execution_count": "7"})",
        R"({"id": "\n\t ", "cell_type": "markdown", "execution_count": 3.9})",
        codeCell(R"(7, {"output_type": 1}, {"output_type": "stream"}, {"output_type": "display_data"},
                    {"output_type": "execute_result", "data": {}},
                    {"output_type": "display_data", "data": {"image/png": "A!!!"}})"),
        R"({"id": "same", "execution_count": false, "outputs": {}})",
    }));
    ASSERT_EQ(document.cells.size(), 6u);
    EXPECT_EQ(document.cells[0], (NotebookCell{"cell-0", NotebookCell::Kind::unknown, "", std::nullopt,
                                               {failureEntry("cell-0-invalid", "该 cell 结构损坏，已跳过")}}));
    EXPECT_EQ(document.cells[1], (NotebookCell{"cell-1", NotebookCell::Kind::unknown, "", std::nullopt, {}}));
    EXPECT_EQ(document.cells[2], (NotebookCell{"same-2", NotebookCell::Kind::unknown, "", NotebookCell::ExecutionCount{"7"}, {}}));
    EXPECT_EQ(document.cells[3].id, "cell-3");
    EXPECT_EQ(document.cells[3].executionCount, NotebookCell::ExecutionCount{std::int64_t{3}});
    EXPECT_EQ(document.cells[4].outputs,
              (std::vector<NotebookOutput>{
                  failureEntry("cell-4-output-0", "输出结构损坏，已跳过"),
                  failureEntry("cell-4-output-1", "输出结构损坏，已跳过"),
                  failureEntry("cell-4-output-2", "stream 输出缺少纯文本"),
                  failureEntry("cell-4-output-3", "MIME 输出缺少 data 字典"),
                  blockedEntry("cell-4-output-4", "该 MIME bundle 没有可安全显示的表示"),
                  failureEntry("cell-4-output-5-image/png", "image/png Base64 已损坏"),
                  blockedEntry("cell-4-output-5", "该 MIME bundle 没有可安全显示的表示"),
              }));
    EXPECT_EQ(document.cells[5].id, "same-5");
    EXPECT_EQ(document.cells[5].executionCount, std::nullopt);
    EXPECT_NE(NotebookCell::ExecutionCount{std::int64_t{7}}, NotebookCell::ExecutionCount{"7"});
}

TEST(NotebookReaderTest, ShowsOnlyPlainTextAndImagesWithinTheirBudgets) {
    const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
    const NotebookDocument document = readNotebook(notebookOf({codeCell(
        R"({"output_type": "execute_result", "data": {"text/plain": "t", "text/html": "<b>", "application/json": {"a": 1}}},
           {"output_type": "display_data", "data": {"image/png": ")" + png + R"(", "text/plain": "fig"}},
           {"output_type": "display_data", "data": {"image/png": "@@A", "image/jpeg": "/9j/4AAQSkZJRgAB/9k="}},
           {"output_type": "stream", "name": 3, "text": "a\u001b[31mred\u001b[0m \u001bx\u001b\u001b[ \u001b[1;2"},
           {"output_type": "stream", "text": "ends\u001b"},
           {"output_type": "execute_result", "data": {"text/plain": "keep\u001b[0m"}})")}));
    EXPECT_EQ(document.cells[0].outputs,
              (std::vector<NotebookOutput>{
                  textEntry("cell-0-output-0-text-plain", NotebookOutput::TextKind::plain, "t"),
                  blockedEntry("cell-0-output-0-blocked-0", "已拦截主动或未知 MIME：application/json（约 17 字节）"),
                  blockedEntry("cell-0-output-0-blocked-1", "已拦截主动或未知 MIME：text/html（约 15 字节）"),
                  document.cells[0].outputs[3],
                  failureEntry("cell-0-output-2-image/png", "image/png Base64 已损坏"),
                  document.cells[0].outputs[5],
                  // An escape followed by another scalar stays with it, unexamined; an
                  // unterminated sequence at the end is dropped.
                  textEntry("cell-0-output-3", NotebookOutput::TextKind::stream, "ared \x1Bx\x1B\x1B[ "),
                  textEntry("cell-0-output-4", NotebookOutput::TextKind::stream, "ends\x1B"),
                  textEntry("cell-0-output-5-text-plain", NotebookOutput::TextKind::plain, "keep\x1B[0m"),
              }));
    EXPECT_EQ(document.cells[0].outputs[3].id, "cell-0-output-1-image/png");
    EXPECT_EQ(document.cells[0].outputs[5].id, "cell-0-output-2-image/jpeg");
    EXPECT_EQ(std::get<NotebookOutput::Image>(document.cells[0].outputs[3].content).displaySize, std::nullopt);

    // Exactly the text budget is shown; one byte more names its size.
    NotebookBudgets budgets;
    budgets.maximumTextOutputBytes = 4;
    const NotebookDocument limited = readNotebook(notebookOf({codeCell(
        R"({"output_type": "stream", "text": "four"}, {"output_type": "stream", "text": "fives"},
           {"output_type": "execute_result", "data": {"text/plain": ["fi", "ves"]}})")}), budgets);
    EXPECT_EQ(limited.cells[0].outputs[1], failureEntry("cell-0-output-1", "stream 输出超过安全显示预算（5 字节）"));
    EXPECT_EQ(limited.cells[0].outputs[2], failureEntry("cell-0-output-2-text-plain", "text/plain 超过安全显示预算（5 字节）"));

    // The whole-notebook allowance: a big output fails, a later small one and an empty one show.
    NotebookBudgets allowance;
    allowance.maximumTotalDecodedOutputBytes = 72;
    allowance.maximumEncodedImageBytes = 200;
    const NotebookDocument shared = readNotebook(notebookOf({codeCell(
        R"({"output_type": "stream", "text": "abc"}, {"output_type": "display_data", "data": {"image/png": ")" + png +
        R"("}}, {"output_type": "stream", "text": "xy"}, {"output_type": "stream", "text": ""})")}), allowance);
    EXPECT_EQ(shared.cells[0].outputs[1], failureEntry("cell-0-output-1-image/png", "image/png 超过解码预算（70 字节）"));
    // A failed image is not shown, so the output also says it has nothing to show.
    EXPECT_EQ(shared.cells[0].outputs[2], blockedEntry("cell-0-output-1", "该 MIME bundle 没有可安全显示的表示"));
    EXPECT_EQ(shared.cells[0].outputs[3], textEntry("cell-0-output-2", NotebookOutput::TextKind::stream, "xy"));
    EXPECT_EQ(shared.cells[0].outputs[4], textEntry("cell-0-output-3", NotebookOutput::TextKind::stream, ""));
    EXPECT_EQ(shared.decodedOutputBytes, 5);
    allowance.maximumEncodedImageBytes = 10;
    EXPECT_EQ(readNotebook(notebookOf({codeCell(R"({"output_type": "display_data", "data": {"image/png": ")" + png + "\"}}")}),
                           allowance).cells[0].outputs[0],
              failureEntry("cell-0-output-0-image/png", "image/png 超过编码预算（96 字节）"));
}

TEST(NotebookReaderTest, MetadataAndImageSizesKeepOnlyUsableValues) {
    const std::string name1024(1'024, 'k');
    const NotebookDocument kept = readNotebook(R"({"nbformat": 4, "cells": [], "metadata": {"kernelspec": {"name": ")" + name1024 +
                                               R"(", "display_name": 5}, "language_info": []}})");
    EXPECT_EQ(kept.metadata, (NotebookDocument::Metadata{name1024, std::nullopt, std::nullopt}));
    const NotebookDocument dropped = readNotebook(R"({"nbformat": 4, "cells": [], "metadata": {"kernelspec": {"name": ")" +
                                                  name1024 + "k\"}}}");
    EXPECT_EQ(dropped.metadata.kernelName, std::nullopt);

    const auto sizeOf = [](const std::string& metadata) {
        const NotebookDocument document = readNotebook(notebookOf({codeCell(
            R"({"output_type": "display_data", "data": {"image/jpeg": "/9j/4AAQSkZJRgAB/9k="}, "metadata": )" + metadata + "}")}));
        return std::get<NotebookOutput::Image>(document.cells[0].outputs[0].content).displaySize;
    };
    EXPECT_EQ(sizeOf(R"({"width": 0, "height": 4096})"), (NotebookOutput::ImageDisplaySize{std::nullopt, 4'096}));
    EXPECT_EQ(sizeOf(R"({"width": 5000})"), std::nullopt);
    EXPECT_EQ(sizeOf(R"({"width": 12.7, "image/jpeg": {"height": 20}})"), (NotebookOutput::ImageDisplaySize{12, 20}));
    EXPECT_EQ(sizeOf(R"({"width": 10, "image/jpeg": {"width": null}})"), std::nullopt);
    EXPECT_EQ(sizeOf("[]"), std::nullopt);
}

TEST(NotebookReaderTest, PreparesMarkdownAsPlainTextAndListsSearchableTexts) {
    const PreparedNotebookDocument prepared =
        PreparedNotebookBuilder::prepare(readFixture("analysis.ipynb"), test::neverCancelled);
    ASSERT_EQ(prepared.cells.size(), 5u);
    EXPECT_EQ(prepared.cells[0].displayedSource, "Sales analysis\nThe quarterly numbers, read from sales.csv.");
    EXPECT_EQ(prepared.cells[0].id(), "intro-0");
    EXPECT_EQ(prepared.cells[1].displayedSource, prepared.notebook.cells[1].source);
    EXPECT_EQ(prepared.cells[1].searchableTexts(),
              (std::vector<std::string>{prepared.cells[1].displayedSource, "loaded 4 rows\nok\n", "   quarter  total\n0       Q1    120"}));
    // Images, blocked summaries and failures are not searchable.
    EXPECT_EQ(prepared.cells[2].searchableTexts(), (std::vector<std::string>{"df.plot(x='quarter', y='total')"}));
    EXPECT_EQ(prepared.cells[4].displayedSource, "raw text stays as it is");

    const PreparedNotebookDocument colab = PreparedNotebookBuilder::prepare(readFixture("colab.ipynb"), test::neverCancelled);
    EXPECT_EQ(colab.cells[1].displayedSource, "item one\nitem two");
    EXPECT_EQ(colab.notebook, readFixture("colab.ipynb"));
}

// A Markdown cell is parsed under the same memory bound as every other Markdown text: one that makes
// the parser build far more than it holds (rows padded to a 1,000-column header, half a million
// cells from 6 KB) is shown as written.
TEST(NotebookReaderTest, AMarkdownCellPastTheParsesCapIsShownAsWritten) {
    const std::string source = test::paddedTable(1000, 1000);
    // The cells share one budget, of which the refused cell spends no more than a text of its own
    // size may hold: the cells before and after it are shown as their text.
    NotebookDocument notebook;
    notebook.cells.push_back({"under", NotebookCell::Kind::markdown, "[a]: /u\n\n[a] *b*", std::nullopt, {}});
    notebook.cells.push_back({"over", NotebookCell::Kind::markdown, source, std::nullopt, {}});
    notebook.cells.push_back({"after", NotebookCell::Kind::markdown, "*c*", std::nullopt, {}});
    const PreparedNotebookDocument prepared = PreparedNotebookBuilder::prepare(notebook, test::neverCancelled);
    ASSERT_EQ(prepared.cells.size(), 3u);
    EXPECT_EQ(prepared.cells[0].displayedSource, "a b");
    EXPECT_EQ(prepared.cells[1].displayedSource, source);
    EXPECT_EQ(prepared.cells[2].displayedSource, "c");
}

// Ordinary Markdown cells and the text each shows.
struct ShownCell {
    std::string source;
    std::string displayed;
};
const ShownCell ordinaryCells[] = {
    {"# Results\n\nThe *mean* is 4.2.", "Results\nThe mean is 4.2."},
    {"- one\n- two", "one\ntwo"},
    {"See [the notes](https://example.com/notes).", "See the notes."},
    {"| a | b |\n|---|---|\n| 1 | 2 |", "a\tb\n1\t2"},
    {"`x` and **y**", "x and y"},
    {"> quoted ~~text~~", "quoted text"},
    {"1. first\n2. second", "first\nsecond"},
    {"```\nprint(1)\n```", "print(1)"},
    {"*Line* one\nline two", "Line one\nline two"},
    {"- [x] done", "done"},
};

// A cell may spend no more of the notebook's one budget than a document of its own size may hold:
// a 4 KB table padded to half a million cells is shown as written, and the ten ordinary cells
// after it are shown as their text, as they are without it.
TEST(NotebookReaderTest, ARefusedCellLeavesTheBudgetOfTheCellsAfterIt) {
    const std::string hostile = test::paddedTable(500, 1000);
    const auto& ordinary = ordinaryCells;
    const auto prepared = [&](bool withHostile) {
        NotebookDocument notebook;
        if (withHostile) notebook.cells.push_back({"hostile", NotebookCell::Kind::markdown, hostile, std::nullopt, {}});
        for (const auto& cell : ordinary) {
            notebook.cells.push_back({"cell", NotebookCell::Kind::markdown, cell.source, std::nullopt, {}});
        }
        return PreparedNotebookBuilder::prepare(notebook, test::neverCancelled);
    };
    const PreparedNotebookDocument alone = prepared(false);
    const PreparedNotebookDocument after = prepared(true);
    ASSERT_EQ(alone.cells.size(), std::size(ordinary));
    ASSERT_EQ(after.cells.size(), std::size(ordinary) + 1);
    EXPECT_TRUE(after.cells[0].displayedSource == hostile);
    for (std::size_t i = 0; i < std::size(ordinary); ++i) {
        SCOPED_TRACE(ordinary[i].source);
        EXPECT_EQ(alone.cells[i].displayedSource, ordinary[i].displayed);
        EXPECT_EQ(after.cells[i + 1].displayedSource, ordinary[i].displayed);
    }
}

// A refused cell gives back all it held: however many there are, and however many cells follow,
// only the refused cells are shown as written.
TEST(NotebookReaderTest, AnyNumberOfRefusedCellsLeaveTheOtherCellsTheirText) {
    const std::string hostile = test::paddedTable(500, 1000);
    using Shown = ShownCell;
    const Shown refused{hostile, hostile};
    const Shown heading{"#", ""};
    const auto& ordinary = ordinaryCells;
    struct Case {
        const char* name;
        std::vector<Shown> cells;
        std::size_t shownAsWritten;
    };
    std::vector<Case> cases{{"two refused cells before ten ordinary ones", {refused, refused}, 2},
                            {"one refused cell before 2,000 one-character cells", {refused}, 1},
                            {"ten refused cells between ten ordinary ones", {}, 10}};
    cases[0].cells.insert(cases[0].cells.end(), std::begin(ordinary), std::end(ordinary));
    cases[1].cells.insert(cases[1].cells.end(), 2'000, heading);
    for (const Shown& cell : ordinary) {
        cases[2].cells.push_back(cell);
        cases[2].cells.push_back(refused);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NotebookDocument notebook;
        for (const Shown& cell : c.cells) {
            notebook.cells.push_back({"cell", NotebookCell::Kind::markdown, cell.source, std::nullopt, {}});
        }
        const PreparedNotebookDocument prepared = PreparedNotebookBuilder::prepare(notebook, test::neverCancelled);
        ASSERT_EQ(prepared.cells.size(), c.cells.size());
        std::size_t asWritten = 0;
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < c.cells.size(); ++i) {
            if (prepared.cells[i].displayedSource == c.cells[i].source) ++asWritten;
            if (prepared.cells[i].displayedSource != c.cells[i].displayed) ++wrong;
        }
        EXPECT_EQ(asWritten, c.shownAsWritten);
        EXPECT_EQ(wrong, 0u);
    }
}

// What a shown table of `columns` header cells and `rows` one-cell rows reads as: each row on a
// line, its cells apart, the cells the parser fills in empty.
std::string paddedTableText(std::size_t columns, std::size_t rows) {
    std::string header = "a";
    for (std::size_t i = 1; i < columns; ++i) header += "\ta";
    std::string text = header;
    for (std::size_t i = 0; i < rows; ++i) text += "\na" + std::string(columns - 1, '\t');
    return text;
}

// A cell gets the verdict its text gets from the parse of any text of its size, to the row: tables
// padded to 1,000 columns are swept across their cap, many of them in one notebook between ordinary
// cells, as long notebooks of wide tables are. The row from which the parse on its own refuses such
// a table is found first; around it, each table cell is shown as its text where the parse on its own
// shows the table and as written where it refuses it, and each ordinary cell as its text.
TEST(NotebookReaderTest, CellsAcrossTheParsesCapGetTheVerdictsOfTheTextsAlone) {
    static constexpr std::array<const char*, 4> extensions{"table", "strikethrough", "autolink", "tasklist"};
    const auto refusedAlone = [](std::size_t rows) {
        return !MarkdownParse::of(test::paddedTable(1000, rows), CMARK_OPT_DEFAULT, extensions).has_value();
    };
    // 1,000 cells a row against 1 KB a byte of text plus 16 MiB: the cap falls within a hundred rows.
    std::size_t shown = 1;
    std::size_t refused = 400;
    ASSERT_FALSE(refusedAlone(shown));
    ASSERT_TRUE(refusedAlone(refused));
    while (refused - shown > 1) {
        const std::size_t middle = (shown + refused) / 2;
        (refusedAlone(middle) ? refused : shown) = middle;
    }
    NotebookDocument notebook;
    std::vector<std::string> expected;
    for (std::size_t rows = shown - 3; rows <= refused + 3; ++rows) {
        const std::string table = test::paddedTable(1000, rows);
        notebook.cells.push_back({"table", NotebookCell::Kind::markdown, table, std::nullopt, {}});
        expected.push_back(refusedAlone(rows) ? table : paddedTableText(1000, rows));
        const ShownCell& ordinary = ordinaryCells[rows % std::size(ordinaryCells)];
        notebook.cells.push_back({"note", NotebookCell::Kind::markdown, ordinary.source, std::nullopt, {}});
        expected.push_back(ordinary.displayed);
    }
    const PreparedNotebookDocument prepared = PreparedNotebookBuilder::prepare(notebook, test::neverCancelled);
    ASSERT_EQ(prepared.cells.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Compared whole, not printed: a table is thousands of characters.
        EXPECT_TRUE(prepared.cells[i].displayedSource == expected[i])
            << "cell " << i << " (" << (i / 2 + shown - 3) << " rows): " << prepared.cells[i].displayedSource.size()
            << " bytes, expected " << expected[i].size();
    }
}

TEST(NotebookReaderTest, CancellationIsAskedBeforeReadingAndPerStride) {
    const std::string data = test::fileContents(std::string(LIRVEX_TEST_DATA_DIR) + "/analysis.ipynb");
    EXPECT_TRUE(test::thrownBy<CancellationError>([&] { NotebookParser::parse(data, {}, [] { return true; }); }));
    // Over budget or too deep is answered before the predicate is asked.
    EXPECT_EQ(test::thrownBy<NotebookParserError>([] { NotebookParser::parse("[[", {.maximumJSONDepth = 1}, [] { return true; }); }),
              NotebookParserError::excessiveJSONDepth(1));
    int asked = 0;
    const NotebookDocument document = NotebookParser::parse(data, {}, [&] { return ++asked, false; });
    EXPECT_EQ(asked, 1 + 1 + 3);  // before reading, before cell 0, before the first output of each cell with outputs
    EXPECT_TRUE(test::thrownBy<CancellationError>([&] { PreparedNotebookBuilder::prepare(document, [] { return true; }); }));
    EXPECT_EQ(PreparedNotebookBuilder::prepare(NotebookDocument{}, [] { return true; }).cells.size(), 0u);
}

}  // namespace
}  // namespace lirvex
