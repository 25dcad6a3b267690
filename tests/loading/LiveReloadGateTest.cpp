// The live reload gate and the decision about an external change, reading a Markdown file in one
// call, the failure texts of the reading pipeline, and the window of lines around a line.

#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

// Each step sets the suspension and then reads the gate. The epoch counts only real changes: true
// raises it to 1, a second true leaves it at 1, false raises it to 2, another false leaves it at
// 2, and true again gives 3.
TEST(LiveReloadGate, RaisesItsEpochOnlyWhenTheSuspensionChanges) {
    LiveReloadGate gate;
    // A new gate starts unsuspended at epoch 0, and the loop below builds on that starting pair.
    EXPECT_EQ(gate.state(), (LiveReloadGate::State{false, 0}));
    const std::vector<std::pair<bool, LiveReloadGate::State>> steps = {
        {true, {true, 1}}, {true, {true, 1}}, {false, {false, 2}}, {false, {false, 2}}, {true, {true, 3}},
    };
    for (const auto& [suspended, expected] : steps) {
        gate.setSuspended(suspended);
        EXPECT_EQ(gate.state(), expected);
        // isSuspended must agree with the flag that state() returns after every call, whether or
        // not the call changed anything.
        EXPECT_EQ(gate.isSuspended(), expected.isSuspended);
    }
}

// Eight threads of 1000 calls each race on one gate. The parity check holds only if state()
// returns a flag and an epoch that were written together. A torn read, such as a new flag with an
// old epoch, breaks the parity rule.
TEST(LiveReloadGate, KeepsItsPairConsistentUnderManyThreads) {
    LiveReloadGate gate;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&gate, t] {
            for (int i = 0; i < 1000; ++i) {
                // Threads with an even t start by setting true and threads with an odd t start
                // with false, so the threads keep setting opposite values and many calls are real
                // changes.
                gate.setSuspended((i + t) % 2 == 0);
                auto state = gate.state();
                // Starting unsuspended at 0, every change flips the value: an odd epoch means suspended.
                EXPECT_EQ(state.isSuspended, state.epoch % 2 == 1);
            }
        });
    }
    // The lambdas capture the gate by reference, so every thread must be joined before the gate
    // leaves scope.
    for (auto& thread : threads) thread.join();
}

// The table fixes the order of the rules. Suspended gives externalize before anything else.
// Recovering then defers. A published digest equal to the candidate then refreshes the baseline,
// even when inactive. Inactive then defers. Anything else is applied, including a missing or
// different digest.
TEST(LiveReloadDisposition, TheFirstRuleThatHoldsDecides) {
    // candidate is compared with each case's published digest. Cases use candidate for a match,
    // other for a mismatch, and nullopt for nothing published.
    const ContentDigest candidate("changed on disk");
    const ContentDigest other("shown now");
    struct Case {
        bool suspended, recovering, inactive;
        std::optional<ContentDigest> published;
        LiveReloadDisposition expected;
    };
    const std::vector<Case> cases = {
        {true, true, true, candidate, LiveReloadDisposition::externalize},
        {true, false, false, std::nullopt, LiveReloadDisposition::externalize},
        {false, true, false, candidate, LiveReloadDisposition::deferUntilResumed},
        {false, true, true, other, LiveReloadDisposition::deferUntilResumed},
        {false, false, true, candidate, LiveReloadDisposition::refreshFileBaseline},
        {false, false, false, candidate, LiveReloadDisposition::refreshFileBaseline},
        {false, false, true, other, LiveReloadDisposition::deferUntilResumed},
        {false, false, true, std::nullopt, LiveReloadDisposition::deferUntilResumed},
        {false, false, false, std::nullopt, LiveReloadDisposition::apply},
        {false, false, false, other, LiveReloadDisposition::apply},
    };
    for (const auto& c : cases) {
        // On failure the three flags print as 0 or 1 digits, followed by whether a digest was
        // published.
        EXPECT_EQ(liveReloadDisposition(c.suspended, c.recovering, c.inactive, candidate, c.published), c.expected)
            << c.suspended << c.recovering << c.inactive << " published " << c.published.has_value()
            << " → expected " << rawValue(c.expected);
    }
}

TEST(MarkdownReadingLoadError, ReadsDecodesAndWordsItsFailures) {
    test::TempDir folder;
    auto good = folder.write("good.md", "# Title\n\nText\n");
    // readText returns either the decoded text or a MarkdownReadingLoadError. It is checked with
    // ok() before it is dereferenced.
    auto text = MarkdownReadingLoadError::readText(good);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "# Title\n\nText\n");

    // A byte-order mark followed by a cut-off UTF-8 sequence: no decoder takes it.
    auto bad = folder.write("bad.md", "\xEF\xBB\xBF\xC3");
    auto undecodable = MarkdownReadingLoadError::readText(bad);
    ASSERT_FALSE(undecodable.ok());
    // Undecodable carries no detail, so any two of them compare equal.
    EXPECT_EQ(undecodable.error(), MarkdownReadingLoadError(MarkdownReadingLoadError::Undecodable{}));
    // User messages are compared byte for byte, so any rewording of the production text must be
    // made here too.
    EXPECT_EQ(undecodable.error().userMessage(), "无法识别文件编码（已尝试 BOM / UTF-8 / 字节检测 / GB18030）");

    // The text of a missing file's error comes from the system. The test therefore checks only
    // that it is non-empty and that the user message is the fixed prefix followed by that text.
    auto missing = MarkdownReadingLoadError::readText(folder / "missing.md");
    ASSERT_FALSE(missing.ok());
    const auto* unreadable = std::get_if<MarkdownReadingLoadError::Unreadable>(&missing.error().value);
    ASSERT_NE(unreadable, nullptr);
    EXPECT_FALSE(unreadable->message.empty());
    EXPECT_EQ(missing.error().userMessage(), "无法读取文件：" + unreadable->message);

    EXPECT_EQ(MarkdownReadingLoadError(MarkdownReadingLoadError::Unreadable{"权限不够"}).userMessage(),
              "无法读取文件：权限不够");
    // A TextFileReader read error converts into the matching load error and keeps its message, so
    // the two values compare equal.
    EXPECT_EQ(MarkdownReadingLoadError(TextFileReader::ReadError(TextFileReader::Unreadable{"gone"})),
              MarkdownReadingLoadError(MarkdownReadingLoadError::Unreadable{"gone"}));
}

// Four failures are fixed constants. The others are functions that place their detail after a
// fixed prefix, either in parentheses or after a colon. An empty detail leaves the prefix with
// nothing after it.
TEST(MarkdownReadingFailureMessage, WordsEachFailureWithItsDetail) {
    namespace M = MarkdownReadingFailureMessage;
    EXPECT_EQ(M::staleFirstBatch, "渲染失败：准备结果身份已过期");
    EXPECT_EQ(M::tailBlockCountMismatch, "渲染失败：全文块数与首屏计划不一致");
    EXPECT_EQ(M::taskCanvasRecovery, "任务已写入磁盘，但阅读画布恢复失败");
    EXPECT_EQ(M::outOfOrderDOMBatch, "原生侧拒绝了乱序 DOM 批次");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {M::firstBatchInjection("超时"), "渲染失败：内容注入未完成（超时）"},
        {M::tailInjection("超时"), "渲染失败：后续正文注入未完成（超时）"},
        {M::tailEncoding("x"), "渲染失败：后续正文无法编码（x）"},
        {M::tailPreparation("x"), "全文准备失败：x"},
        {M::open("x"), "无法打开文档：x"},
        {M::update("x"), "更新失败：x"},
        {M::refresh("x"), "无法刷新文档：x"},
        {M::canvasRecovery(""), "阅读画布恢复失败："},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// Builds "1\n2\n…\ncount" with LF only and no final newline. For example, 3 gives "1\n2\n3". Each
// line's text is its own number, so a slice shows which lines it took.
std::string numberedLines(int count) {
    std::string text;
    for (int line = 1; line <= count; ++line) text += (line > 1 ? "\n" : "") + std::to_string(line);
    return text;
}

// Same as numberedLines but from first to last. For example, 45 and 54 give the expected text of a
// ten-line window.
std::string linesFromTo(int first, int last) {
    std::string text;
    for (int line = first; line <= last; ++line) text += (line > first ? "\n" : "") + std::to_string(line);
    return text;
}

TEST(MarkdownReadingContextSnippet, CutsAWindowAroundTheCentreLine) {
    const auto hundred = numberedLines(100);
    struct Case {
        std::optional<std::int64_t> centre;
        std::int64_t maximumLines;
        std::int64_t start, end;
    };
    const std::vector<Case> cases = {
        {50, 10, 45, 54}, {3, 10, 1, 10},       {99, 10, 94, 100}, {std::nullopt, 10, 1, 10},
        {0, 10, 1, 10},   {500, 10, 95, 100},  {5, 1, 4, 4},      {5, 2, 4, 5},
        {5, 3, 4, 6},     {1, 200, 1, 100},
    };
    for (const auto& c : cases) {
        auto slice = MarkdownReadingContextSnippet::viewportSlice(hundred, c.centre, c.maximumLines);
        EXPECT_EQ(slice, (MarkdownReadingContextSnippet::Slice{linesFromTo(static_cast<int>(c.start),
                                                                             static_cast<int>(c.end)),
                                                                 c.start, c.end}))
            << "centre " << c.centre.value_or(-1) << " maximum " << c.maximumLines;
    }
    // A maximum of 0 gives empty text and an end one below the start (49, 48).
    EXPECT_EQ(MarkdownReadingContextSnippet::viewportSlice(hundred, 50, 0),
              (MarkdownReadingContextSnippet::Slice{"", 49, 48}));
    // Empty text still gives the range 1–1.
    EXPECT_EQ(MarkdownReadingContextSnippet::viewportSlice("", std::nullopt, 10),
              (MarkdownReadingContextSnippet::Slice{"", 1, 1}));
}

// The literal is split after \xc2\x85 because a hex escape would otherwise take the following f as
// one more hex digit.
TEST(MarkdownReadingContextSnippet, EveryNewlineCharacterEndsALineOfItsOwn) {
    // LF, CR LF (two breaks: an empty line between), VT, FF, NEL, LS, PS, CR.
    const std::string text = "a\nb\r\nc\vd\fe\xc2\x85" "f\xe2\x80\xa8g\xe2\x80\xa9h\ri";
    auto slice = MarkdownReadingContextSnippet::viewportSlice(text, 1, 20);
    // The slice joins its lines with LF whatever break ended them. Centre 1 with a maximum of 20
    // takes all ten lines.
    EXPECT_EQ(slice, (MarkdownReadingContextSnippet::Slice{"a\nb\n\nc\nd\ne\nf\ng\nh\ni", 1, 10}));
    // Other characters of those scripts are not breaks.
    EXPECT_EQ(MarkdownReadingContextSnippet::viewportSlice("\xc2\xa0\xe2\x80\xa7", 1, 5),
              (MarkdownReadingContextSnippet::Slice{"\xc2\xa0\xe2\x80\xa7", 1, 1}));
}

}  // namespace
}  // namespace lirvex
