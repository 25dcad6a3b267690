/*
 * Tests MarkdownLoadPipeline from the file to the first screen to the tail. prepareSource takes
 * its text from a secure read callback, from bytes already in hand, or from its own read, and
 * charges it to the source pool of the shared diagnostics. prepare renders a first screen under
 * byte, line and block limits into a JSON payload. prepareTail takes that committed revision and
 * the prefix count, and hands back a render session whose batches carry the remaining blocks. All
 * steps share one diagnostics object, so tests can check pool balances and recorded phase timings
 * after each step.
 */
#include "tests/loading-pipeline/PipelineTestValues.h"
#include "tests/support/MarkdownTexts.h"
#include "tests/support/TempDir.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lirvex {
namespace {

namespace Pipeline = MarkdownLoadPipeline;
using test::thrownBy;

// Every prepared document and one-shot render here uses this epoch and revision 1, so their
// outputs can be compared directly.
const MarkdownDocumentEpoch loadEpoch{"load-doc", 6};
// 2^40, far above any limit these texts can reach.
constexpr std::int64_t unlimitedBytes = 1LL << 40;

class MarkdownLoadPipelineTest : public ::testing::Test {
protected:
    // Passes logical revision 1 and the fixture's diagnostics; limits left at their defaults never
    // cut the first screen.
    Pipeline::PreparedDocument prepare(const Pipeline::SourceRequest& request, std::int64_t budget = unlimitedBytes,
                                       std::int64_t lines = unlimitedBytes, std::int64_t blocks = unlimitedBytes) {
        return Pipeline::prepare(request, loadEpoch, 1, budget, lines, blocks, diagnostics_);
    }
    // Every batch's blocks, the first one's included, in the order the page receives them.
    std::vector<std::string> drain(const Pipeline::PreparedDocument& document, const Pipeline::PreparedTail& tail) {
        // Starts with the first batch's blocks. A null session means nothing is left to send,
        // either because the first batch held everything or because the render was refused.
        std::vector<std::string> blocks = nlohmann::json::parse(document.firstBatch.payload);
        if (!tail.renderSession) return blocks;
        std::int64_t budget = MarkdownTailBatchPolicy::initialTailBatchByteBudget;
        // Pulls batches until one is marked last or none remains.
        while (auto batch = tail.renderSession->nextBatch(budget, MarkdownTailBatchPolicy::tailBatchMaximumBlockCount)) {
            std::vector<std::string> more = nlohmann::json::parse(batch->payload);
            // The batch's own count must agree with the length of its decoded array.
            EXPECT_EQ(static_cast<std::int64_t>(more.size()), batch->blockCount);
            blocks.insert(blocks.end(), more.begin(), more.end());
            // Budgets as if each batch applied in 1 ms; by the policy table above that grows it a
            // quarter per batch, up to 65536.
            budget = MarkdownTailBatchPolicy::adjustedByteBudget(budget, 1.0);
            if (batch->isLast) break;
        }
        return blocks;
    }
    // A text's first screen as the reader asks for it, then the whole document after it.
    std::pair<Pipeline::PreparedDocument, Pipeline::PreparedTail> firstScreenAndTail(const std::string& text) {
        // The reader's own first-screen limits: the first-batch byte budget, 40 lines and the
        // maximum prefix block count.
        Pipeline::PreparedDocument document =
            prepare({dir_ / "q.md", text, nullptr}, MarkdownTailBatchPolicy::firstBatchByteBudget, 40,
                    MarkdownTailBatchPolicy::maximumPrefixBlockCount);
        Pipeline::PreparedTail tail =
            Pipeline::prepareTail(document.committedRevision, document.prefixBlockCount, diagnostics_);
        return {std::move(document), std::move(tail)};
    }
    // True once any time has been stored for the phase, including on a failed step.
    bool recorded(DocumentPipelinePhase phase) const {
        return diagnostics_->snapshot().maximumPhaseMilliseconds.contains(phase);
    }

    test::TempDir dir_;
    // A new fixture per test, so pool balances and timings start empty.
    std::shared_ptr<DocumentPipelineDiagnostics> diagnostics_ = DocumentPipelineDiagnostics::create();
};

TEST_F(MarkdownLoadPipelineTest, ReadsFromTheFirstSourceGiven) {
    const std::string onDisk = "# Disk\n";
    auto file = dir_.write("doc.md", onDisk);
    std::filesystem::create_symlink(file, dir_ / "link.md");
    // The revision of the real file, expected when the pipeline reads the file itself.
    const FileRevisionIdentity diskRevision = VerifiedAtomicFileWriter::readRevision(file).identity;
    FileRevisionIdentity secureRevision;
    // Only the inode is set, which is enough to tell this revision from the file's.
    secureRevision.inode = 77;
    auto secure = [&](const std::filesystem::path& url) {
        // The callback must receive the path that was asked for.
        EXPECT_EQ(url, file);
        return Pipeline::SecureReadOutcome{"# Secure\n", secureRevision};
    };
    struct Case {
        const char* name;
        Pipeline::SourceRequest request;
        std::string text;
        std::optional<FileRevisionIdentity> revision;
    };
    // The order is a secure read, then bytes in hand, then the pipeline's own read; through a
    // symbolic link the text is read but no revision is kept.
    const std::vector<Case> cases = {
        {"secure read wins over bytes in hand", {file, "# Held\n", secure}, "# Secure\n", secureRevision},
        {"bytes in hand", {file, "# Held\n", nullptr}, "# Held\n", std::nullopt},
        {"own no-follow read", {file, std::nullopt, nullptr}, onDisk, diskRevision},
        {"a link is read plainly, without a revision", {dir_ / "link.md", std::nullopt, nullptr}, onDisk, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline::PreparedSource source = Pipeline::prepareSource(c.request, diagnostics_);
        EXPECT_EQ(*source.text, c.text);
        EXPECT_EQ(source.fileRevision, c.revision);
        // Each source holds a lease on exactly its text's size in the source pool.
        EXPECT_EQ(source.sourceLease->bytes(), static_cast<std::int64_t>(c.text.size()));
        EXPECT_EQ(source.metadata.encoding, TextEncoding::utf8);
    }
    // Every prepared source was dropped at the end of its loop pass, and with it its lease, so the
    // pool is back to zero.
    EXPECT_EQ(diagnostics_->snapshot().sourceBytes, 0);  // every lease has ended
}

TEST_F(MarkdownLoadPipelineTest, ReadAndDecodeFailuresAreWorded) {
    // Bytes that none of the decoders named in the expected message accepts.
    auto undecodable = dir_.write("bad.md", "\xEF\xBB\xBF\xC3");
    struct Case {
        const char* name;
        Pipeline::SourceRequest request;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"secure read fails",
         {dir_ / "x.md", std::nullopt, [](const std::filesystem::path&) -> Pipeline::SecureReadOutcome {
              // The exception's message follows the read-failure prefix unchanged.
              throw std::runtime_error("没有权限");
          }},
         "无法读取文件：没有权限"},
        {"no bytes decode", {undecodable, std::nullopt, nullptr},
         "无法识别文件编码（已尝试 BOM / UTF-8 / 字节检测 / GB18030）"},
        {"no such file", {dir_ / "missing.md", std::nullopt, nullptr}, "无法读取文件：No such file or directory"},
        {"a folder", {dir_.path(), std::nullopt, nullptr}, "无法读取文件：Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = thrownBy<Pipeline::LoadingError>([&] { Pipeline::prepareSource(c.request, diagnostics_); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->userMessage(), c.message);
    }
    // The time spent is kept even though every read failed.
    EXPECT_TRUE(recorded(DocumentPipelinePhase::materialize));
    EXPECT_TRUE(recorded(DocumentPipelinePhase::fileRead));
}

TEST_F(MarkdownLoadPipelineTest, AFileTooLargeForTheSourcePoolIsRefusedBeforeItIsRead) {
    // Leave 100 bytes in the pool: a text of more cannot fit, and no file over 4 × 100 bytes plus a
    // four-byte mark can decode to 100 bytes or fewer.
    auto held = diagnostics_->acquire(DocumentPipelineResource::source,
                                      hardLimitBytes(DocumentPipelineResource::source) - 100);
    std::size_t bytesRead = 0;
    FileSystemCalls calls;
    // Counts the bytes actually read, so a case can show whether it was refused before any read.
    calls.read = [&](int fd, void* buffer, std::size_t size) {
        ssize_t got = FileSystemCalls::system().read(fd, buffer, size);
        if (got > 0) bytesRead += static_cast<std::size_t>(got);
        return got;
    };
    // The counting read stays in place until the end of the test.
    ScopedFileSystemCalls counting(calls);
    // 405 bytes is one over 4 × 100 + 4, the largest file that could still decode to 100 bytes.
    auto large = dir_.write("large.md", std::string(405, 'a'));
    std::filesystem::create_symlink(large, dir_ / "large-link.md");
    struct Case {
        const char* name;
        Pipeline::SourceRequest request;
        std::int64_t requested;
        bool read;
    };
    // 300 bytes is under that file bound, so the file is read; it is refused only once the decoded
    // 300 bytes do not fit in 100.
    const std::vector<Case> cases = {
        {"own read", {large, std::nullopt, nullptr}, 405, false},
        {"through a link", {dir_ / "large-link.md", std::nullopt, nullptr}, 405, false},
        {"bytes in hand", {large, std::string(405, 'a'), nullptr}, 405, false},
        // Small enough to be read, too large once decoded.
        {"fits the file bound only", {dir_.write("mid.md", std::string(300, 'a')), std::nullopt, nullptr}, 300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bytesRead = 0;
        auto error = thrownBy<DocumentPipelineBudgetError>([&] { Pipeline::prepareSource(c.request, diagnostics_); });
        ASSERT_TRUE(error.has_value());
        // Each error names the source pool, the bytes asked for and the 100 still free.
        EXPECT_EQ(*error, DocumentPipelineBudgetError(DocumentPipelineResource::source, c.requested, 100));
        EXPECT_EQ(bytesRead > 0, c.read);
        // A refusal takes nothing from the pool; only the held lease remains.
        EXPECT_EQ(diagnostics_->snapshot().sourceBytes, hardLimitBytes(DocumentPipelineResource::source) - 100);
    }
    // The error's text states the pool, the request and what is free.
    EXPECT_EQ(std::string(thrownBy<DocumentPipelineBudgetError>([&] {
                              Pipeline::prepareSource({large, std::nullopt, nullptr}, diagnostics_);
                          })->what()),
              "文档资源预算不足（source：请求 405 字节，可用 100 字节）");
    // A text of exactly what is left fits.
    auto fits = Pipeline::prepareSource({dir_.write("fits.md", std::string(100, 'a')), std::nullopt, nullptr},
                                        diagnostics_);
    EXPECT_EQ(diagnostics_->snapshot().sourceBytes, hardLimitBytes(DocumentPipelineResource::source));
}

TEST_F(MarkdownLoadPipelineTest, AFileThatGrowsWhileItIsReadIsNotReadPastItsSize) {
    // 1000 bytes stay free in the source pool.
    auto held = diagnostics_->acquire(DocumentPipelineResource::source,
                                      hardLimitBytes(DocumentPipelineResource::source) - 1000);
    auto file = dir_.write("growing.md", std::string(100, 'a'));
    std::size_t bytesRead = 0;
    bool grown = false;
    FileSystemCalls calls;
    calls.read = [&](int fd, void* buffer, std::size_t size) {
        // The first read appends 10000 bytes, so the file is 10100 bytes long before any data
        // comes back.
        if (!grown) {
            grown = true;
            std::ofstream(file, std::ios::app) << std::string(10000, 'b');
        }
        ssize_t got = FileSystemCalls::system().read(fd, buffer, size);
        if (got > 0) bytesRead += static_cast<std::size_t>(got);
        return got;
    };
    ScopedFileSystemCalls growing(calls);
    // The revision read stops one byte past the size it started with and is refused as changed;
    // the plain read that follows sees the new size and refuses it without reading.
    auto error = thrownBy<DocumentPipelineBudgetError>([&] { Pipeline::prepareSource({file, std::nullopt, nullptr}, diagnostics_); });
    ASSERT_TRUE(error.has_value());
    // 10100 is the grown size seen by the plain read; no more than the original 100 bytes plus one
    // were ever read.
    EXPECT_EQ(*error, DocumentPipelineBudgetError(DocumentPipelineResource::source, 10100, 1000));
    EXPECT_LE(bytesRead, 101u);
}

// A file's text has its quote-adjacent tables repaired before rendering; an editor snapshot is
// rendered exactly as typed.
TEST_F(MarkdownLoadPipelineTest, OnlyTheRequestFormRepairsAQuoteAdjacentTable) {
    const std::string text = "> q\n| a | b |\n|---|---|\n";
    Pipeline::PreparedSource repaired = Pipeline::prepareSource({dir_ / "t.md", text, nullptr}, diagnostics_);
    EXPECT_NE(*repaired.text, text);
    EXPECT_EQ(*repaired.text, MarkdownDialectRepair::repairQuoteAdjacentTables(text)->text);

    // An editor snapshot of the same text, as UTF-16, with logical revision 9.
    DocumentSession::Snapshot snapshot(Unicode::toUTF16(text), TextEncoding::utf8, 9);
    Pipeline::PreparedDocument fromEditor =
        Pipeline::prepare(snapshot, loadEpoch, unlimitedBytes, unlimitedBytes, unlimitedBytes, diagnostics_);
    EXPECT_EQ(*fromEditor.committedRevision.sourceArtifact.text, text);
    // The revision number and digest come from the snapshot and its unrepaired text.
    EXPECT_EQ(fromEditor.committedRevision.semanticIdentity.contentIdentity.logicalRevision, 9u);
    EXPECT_EQ(fromEditor.committedRevision.semanticIdentity.contentIdentity.digest, ContentDigest(text));
}

TEST_F(MarkdownLoadPipelineTest, AnEmptyDocumentGivesAnEmptyLastBatch) {
    Pipeline::PreparedDocument document = prepare({dir_ / "e.md", std::string(), nullptr});
    // An empty document is the two-byte array "[]", marked last.
    EXPECT_EQ(document.firstBatch.payload, "[]");
    EXPECT_EQ(document.firstBatch.blockCount, 0);
    EXPECT_EQ(document.firstBatch.encodedBytes, 2);
    EXPECT_TRUE(document.firstBatch.isLast);
    EXPECT_EQ(document.prefixBlockCount, 0);
    Pipeline::PreparedTail tail = Pipeline::prepareTail(document.committedRevision, 0, diagnostics_);
    // Nothing is left after the first batch, so the tail has no render session, yet it still
    // carries the full revision.
    EXPECT_EQ(tail.renderSession, nullptr);
    EXPECT_TRUE(tail.committedRevision.isInternallyConsistent());
    EXPECT_EQ(tail.committedRevision.semanticIdentity, document.committedRevision.semanticIdentity);
}

TEST_F(MarkdownLoadPipelineTest, TheFirstScreenHoldsWholeBlocksUpToTheFirstThatReachesALimit) {
    const std::string longParagraph(5000, 'x');
    // Four blocks: a 5000-byte paragraph, the heading, "three", and "four a/b".
    const std::string text = longParagraph + "\n\n## Two\n\nthree\n\nfour a/b\n";
    RenderedBlockPlan whole = RenderedBlockPlan::render(text, std::nullopt, loadEpoch, 1);
    ASSERT_EQ(whole.blocks.size(), 4u);
    struct Case {
        const char* name;
        std::int64_t budget, lines, blocks;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {"byte budget 0", 0, unlimitedBytes, unlimitedBytes, 1},
        {"first block beyond the byte budget", 100, unlimitedBytes, unlimitedBytes, 1},
        {"one block", unlimitedBytes, unlimitedBytes, 1, 1},
        {"lines up to 3", unlimitedBytes, 3, unlimitedBytes, 2},
        {"everything", unlimitedBytes, unlimitedBytes, unlimitedBytes, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline::PreparedDocument document = prepare({dir_ / "d.md", text, nullptr}, c.budget, c.lines, c.blocks);
        EXPECT_EQ(document.prefixBlockCount, c.expected);
        EXPECT_EQ(document.firstBatch.blockCount, c.expected);
        EXPECT_EQ(document.firstBatch.isLast, c.expected == 4);
        EXPECT_EQ(document.firstBatch.encodedBytes, static_cast<std::int64_t>(document.firstBatch.payload.size()));
        EXPECT_EQ(document.firstBatch.payloadLease->bytes(), document.firstBatch.encodedBytes);
        std::vector<std::string> shown = nlohmann::json::parse(document.firstBatch.payload);
        const std::vector<std::string> all = whole.htmlBlocks();
        EXPECT_EQ(shown, std::vector<std::string>(all.begin(), all.begin() + c.expected));
        // Slashes in closing tags and in "a/b" are all escaped, so "</" never appears.
        EXPECT_EQ(document.firstBatch.payload.find("</"), std::string::npos);  // written as <\/
        // The first screen's revision has no semantic snapshot; its block index holds only the
        // shown blocks.
        EXPECT_FALSE(document.committedRevision.semanticArtifact.snapshot.has_value());
        EXPECT_TRUE(document.committedRevision.isInternallyConsistent());
        EXPECT_EQ(static_cast<std::int64_t>(document.committedRevision.semanticArtifact.blockIndex->size()), c.expected);
    }
}

TEST_F(MarkdownLoadPipelineTest, FirstScreenAndTailTogetherAreTheOneShotRender) {
    std::string text;
    // 400 headings with one paragraph each, plus a task list on every 50th section; the outline
    // later counts the 400 headings.
    for (int i = 0; i < 400; ++i) {
        text += "## Section " + std::to_string(i) + "\n\nParagraph " + std::to_string(i) + " with a [link](a/b.md).\n\n";
        if (i % 50 == 0) text += "- [ ] task\n- [x] done\n\n";
    }
    auto file = dir_.write("big.md", text);
    Pipeline::PreparedDocument document = prepare({file, std::nullopt, nullptr}, MarkdownTailBatchPolicy::firstBatchByteBudget,
                                                  40, MarkdownTailBatchPolicy::maximumPrefixBlockCount);
    // This text is larger than the first-screen limits, so a tail must follow.
    EXPECT_FALSE(document.firstBatch.isLast);
    EXPECT_GT(diagnostics_->snapshot().payloadBytes, 0);
    Pipeline::PreparedTail tail = Pipeline::prepareTail(document.committedRevision, document.prefixBlockCount, diagnostics_);
    ASSERT_NE(tail.renderSession, nullptr);
    // The tail's prepared blocks are charged to the prepared pool while the session holds them.
    EXPECT_GT(diagnostics_->snapshot().preparedBytes, 0);

    RenderedBlockPlan oneShot = RenderedBlockPlan::render(text, std::nullopt, loadEpoch, 1);
    EXPECT_EQ(drain(document, tail), oneShot.htmlBlocks());
    EXPECT_EQ(diagnostics_->snapshot().preparedBytes, 0);  // given back with the last batch

    // The tail's revision: same content identity and file revision, now with the snapshot and the
    // whole index.
    const CommittedMarkdownRevision& whole = tail.committedRevision;
    EXPECT_TRUE(whole.isInternallyConsistent());
    EXPECT_EQ(whole.semanticIdentity, document.committedRevision.semanticIdentity);
    EXPECT_EQ(whole.sourceArtifact, document.committedRevision.sourceArtifact);
    EXPECT_TRUE(whole.sourceArtifact.contentVersion.fileRevision.has_value());
    EXPECT_TRUE(whole.semanticArtifact.snapshot.has_value());
    EXPECT_EQ(*whole.semanticArtifact.blockIndex, oneShot.index());
    EXPECT_EQ(whole.semanticArtifact.outline->size(), 400u);

    // Every stage from reading to the full semantic render has a stored timing.
    for (auto phase : {DocumentPipelinePhase::materialize, DocumentPipelinePhase::fileRead,
                       DocumentPipelinePhase::decode, DocumentPipelinePhase::contentDigest,
                       DocumentPipelinePhase::prefixRender, DocumentPipelinePhase::cmarkParse,
                       DocumentPipelinePhase::firstScreenBlockGeneration, DocumentPipelinePhase::payloadEncode,
                       DocumentPipelinePhase::fullSemanticRender}) {
        EXPECT_TRUE(recorded(phase)) << rawValue(phase);
    }
}

TEST_F(MarkdownLoadPipelineTest, ATailThatDoesNotContinueTheFirstScreenIsRefused) {
    const std::string text = "one\n\ntwo\n\nthree\n";
    // A block limit of 2 shows "one" and "two" out of three blocks.
    Pipeline::PreparedDocument document = prepare({dir_ / "p.md", text, nullptr}, unlimitedBytes, unlimitedBytes, 2);
    ASSERT_EQ(document.prefixBlockCount, 2);
    CommittedMarkdownRevision edited = document.committedRevision;
    // The second block's text changes, so the tail's second block is no longer the one the first
    // screen showed.
    edited.sourceArtifact.text = std::string("one\n\ntwo changed\n\nthree\n");
    struct Case {
        const char* name;
        const CommittedMarkdownRevision* revision;
        std::int64_t count;
    };
    const std::vector<Case> cases = {
        {"more blocks than the document has", &document.committedRevision, 4},
        {"fewer than the first screen showed", &document.committedRevision, 1},
        {"another second block", &edited, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = thrownBy<Pipeline::LoadingError>([&] { Pipeline::prepareTail(*c.revision, c.count, diagnostics_); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->userMessage(), "渲染失败：首屏与全文块身份不一致");
    }
    // A refused tail gives back every prepared byte.
    EXPECT_EQ(diagnostics_->snapshot().preparedBytes, 0);
}

// The first screen is judged as the whole document is, before anything is shown. A text whose whole
// render is refused (a paragraph inside a thousand quotes puts a thousand block kinds on each of its
// lines, and a line inside them copies its thousand to each empty line after it) is refused as a
// text the parser refuses: nothing is shown and the tail adds nothing. The same shapes within their
// bounds are shown whole.
TEST_F(MarkdownLoadPipelineTest, ATextIsRefusedBeforeItsFirstScreenOrShownWhole) {
    const std::string quotes(1'000, '>');
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a paragraph inside a thousand quotes, continued on 4,166 lines",
         quotes + " x\n" + test::repeated("a\n", 4'166), true},
        {"a line inside a thousand quotes, then 20,000 empty lines", quotes + " x\n" + std::string(20'000, '\n'), true},
        {"rows padded to a wide header, which the parser refuses", test::paddedTable(1'000, 1'000), true},
        {"a paragraph inside a thousand quotes, continued on 10 lines", quotes + " x\n" + test::repeated("a\n", 10),
         false},
        {"a paragraph inside ten quotes, continued on 4,166 lines",
         std::string(10, '>') + " x\n" + test::repeated("a\n", 4'166), false},
        {"a line inside a thousand quotes, then 20 empty lines and a paragraph",
         quotes + " x\n" + std::string(20, '\n') + "b\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::pair<Pipeline::PreparedDocument, Pipeline::PreparedTail>> loaded;
        // A refused text never throws here; the refusal shows as an empty first screen and an
        // empty tail.
        ASSERT_NO_THROW(loaded.emplace(firstScreenAndTail(c.text)));
        const auto& [document, tail] = *loaded;
        const CommittedMarkdownRevision& whole = tail.committedRevision;
        // Refused: an empty last payload, no session, an empty block index and no snapshot.
        if (c.refused) {
            EXPECT_EQ(document.firstBatch.payload, "[]");
            EXPECT_EQ(document.prefixBlockCount, 0);
            EXPECT_TRUE(document.firstBatch.isLast);
            EXPECT_EQ(tail.renderSession, nullptr);
            EXPECT_TRUE(whole.semanticArtifact.blockIndex->empty());
            EXPECT_FALSE(whole.semanticArtifact.snapshot.has_value());
        } else {
            // Accepted texts must drain to exactly the one-shot render's blocks.
            const RenderedBlockPlan oneShot = RenderedBlockPlan::render(c.text, std::nullopt, loadEpoch, 1);
            ASSERT_FALSE(oneShot.blocks.empty());
            EXPECT_GE(document.prefixBlockCount, 1);
            EXPECT_EQ(drain(document, tail), oneShot.htmlBlocks());
            EXPECT_TRUE(whole.semanticArtifact.snapshot.has_value());
        }
    }
    EXPECT_EQ(diagnostics_->snapshot().preparedBytes, 0);
}

// Texts on either side of where their whole render is refused, for the shapes whose snapshot lines
// grow far faster than the text: a paragraph inside a thousand quotes continued line after line, the
// same with later paragraphs, and one such line followed by empty lines. Near the edge a first
// screen can pass while the later blocks tip the whole render over; whatever the first screen did,
// the tail gives the one-shot render's verdict: the document shown whole, or refused whole (no
// block, no snapshot, nothing left to send), never a mismatch with the first screen.
TEST_F(MarkdownLoadPipelineTest, ATextNearItsAllowanceIsRefusedWholeOrShownWhole) {
    const std::string quotes(1'000, '>');
    // Three shapes, each built from a line count: a quoted paragraph continued line after line;
    // the same followed by 200 more paragraphs; and one quoted line followed by empty lines.
    const auto continued = [&](std::size_t lines) { return quotes + " x\n" + test::repeated("a\n", lines); };
    const auto followed = [&](std::size_t lines) { return continued(lines) + "\n" + test::repeated("b\n\n", 200); };
    const auto emptied = [&](std::size_t lines) { return quotes + " x\n" + std::string(lines, '\n'); };
    struct Case {
        std::string name;
        std::string text;
    };
    std::vector<Case> cases;
    // Pairs of line counts sit on either side of where the one-shot render starts to refuse.
    for (std::size_t lines : {1'172, 1'173, 1'190, 1'206, 1'207}) {
        cases.push_back({"continued on " + std::to_string(lines) + " lines", continued(lines)});
    }
    for (std::size_t lines : {1'196, 1'197, 1'242, 1'243}) {
        cases.push_back({"continued on " + std::to_string(lines) + " lines, then 200 paragraphs", followed(lines)});
    }
    for (std::size_t lines : {1'145, 1'146, 1'166, 1'167}) {
        cases.push_back({"then " + std::to_string(lines) + " empty lines", emptied(lines)});
    }
    std::size_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RenderedBlockPlan oneShot = RenderedBlockPlan::render(c.text, std::nullopt, loadEpoch, 1);
        std::optional<std::pair<Pipeline::PreparedDocument, Pipeline::PreparedTail>> loaded;
        ASSERT_NO_THROW(loaded.emplace(firstScreenAndTail(c.text)));
        const auto& [document, tail] = *loaded;
        const CommittedMarkdownRevision& whole = tail.committedRevision;
        // Whether the one-shot render kept its snapshot decides which verdict the loaded pair must
        // give.
        if (oneShot.semanticSnapshot) {
            EXPECT_EQ(drain(document, tail), oneShot.htmlBlocks());
            EXPECT_TRUE(whole.semanticArtifact.snapshot.has_value());
        } else {
            ++refused;
            EXPECT_TRUE(oneShot.blocks.empty());
            EXPECT_TRUE(whole.semanticArtifact.blockIndex->empty());
            EXPECT_FALSE(whole.semanticArtifact.snapshot.has_value());
            EXPECT_EQ(tail.renderSession, nullptr);
        }
    }
    // Both sides of the edge are in the table.
    EXPECT_GT(refused, 0u);
    EXPECT_LT(refused, cases.size());
    EXPECT_EQ(diagnostics_->snapshot().preparedBytes, 0);
}

TEST_F(MarkdownLoadPipelineTest, AFirstBatchThePayloadPoolCannotHoldFailsAsAnEncodingFailure) {
    // The lease takes the whole payload pool, so encoding the first batch cannot get any bytes.
    auto held = diagnostics_->acquire(DocumentPipelineResource::payload, hardLimitBytes(DocumentPipelineResource::payload));
    auto error = thrownBy<Pipeline::LoadingError>([&] { prepare({dir_ / "q.md", std::string("text\n"), nullptr}); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->userMessage(), "渲染失败：正文批次无法编码");
    // After the failure the source lease has been given back too.
    EXPECT_EQ(diagnostics_->snapshot().sourceBytes, 0);
    EXPECT_TRUE(recorded(DocumentPipelinePhase::payloadEncode));
}

}  // namespace
}  // namespace lirvex
