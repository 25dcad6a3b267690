// Hashing when OpenSSL is refused memory: the hash reports it as std::bad_alloc, the load
// pipeline's first screen, which hashes its text, gives its refusal, and an editor's session
// refuses the document; the process goes on. OpenSSL takes an allocator of its own only before it
// has allocated anything, so each test replaces it in a freshly forked child, hashes once to let
// OpenSSL start up (the program-level tests in MCPUnderLimitsTest.cpp refuse memory to the start-up
// itself), then refuses each allocation of the work in turn, or every one from some point on.
#include "LirvexCore/LirvexCore.h"
#include "tests/heap/HeapTexts.h"
#include "tests/heap/LimitedChildren.h"
#include "tests/heap/OpenSSLRefusals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <vector>

namespace lirvex::test {
namespace {

// Far above what a few hashes, or a few first screens of 200 KB, need on a busy two-core machine.
constexpr std::chrono::seconds deadline{240};

// In the child: OpenSSL allocates through the test's allocator (OpenSSLRefusals.h), and has
// started up. An empty text when it did; else why not. The allocations of a hash must reach that
// allocator, which shows that the OpenSSL this program calls is the one the hash calls.
std::string openSSLStarted() {
    if (!replaceOpenSSLAllocator()) return "OpenSSL had allocated before the child replaced its allocator";
    refuseOpenSSLAllocation(0);
    SHA256::hash(std::string_view("start-up"));
    refuseOpenSSLAllocation(0);
    SHA256::hash(std::string_view("counted"));
    if (openSSLAllocations() == 0) return "a hash made no allocation through the replaced allocator";
    return {};
}

// Runs `outcome` with each of OpenSSL's allocations refused in turn, from the first until one run
// makes fewer; a line for each: "refused <n>: <what outcome gave>", then "none refused: <...>".
std::string eachAllocationRefused(const std::function<std::string()>& outcome) {
    std::string report = openSSLStarted();
    if (!report.empty()) return report;
    for (std::size_t nth = 1; nth <= 10000; ++nth) {
        refuseOpenSSLAllocation(nth);
        const std::string given = outcome();
        const bool came = openSSLRefusalCame();
        refuseOpenSSLAllocation(0);
        report += (came ? "refused " + std::to_string(nth) : std::string("none refused")) + ": " + given + "\n";
        if (!came) return report;
    }
    return report + "every allocation up to the 10,000th was refused\n";
}

struct Verdicts {
    std::vector<std::string> refused;  // what each run with a refusal gave
    std::string whole;                 // what the run past the last allocation gave
};

// The report's lines, judged: the last must be the run without a refusal.
Verdicts verdictsOf(const std::string& report) {
    Verdicts verdicts;
    for (std::size_t at = 0; at < report.size();) {
        const auto end = report.find('\n', at);
        const std::string line = report.substr(at, end - at);
        const auto colon = line.find(": ");
        const std::string given = colon == std::string::npos ? line : line.substr(colon + 2);
        if (line.starts_with("refused ")) verdicts.refused.push_back(given);
        else verdicts.whole = given;
        at = end == std::string::npos ? report.size() : end + 1;
    }
    return verdicts;
}

using HashingUnderRefusals = HeapTest;

// The digest of "abc" (FIPS 180-2, appendix B.1).
constexpr char abcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A hash refused memory throws std::bad_alloc, or, where OpenSSL did without what it was refused,
// gives the right digest; never a wrong one, never an end of the process.
TEST_F(HashingUnderRefusals, AHashRefusedMemoryThrowsBadAlloc) {
    const auto run = runInChild(std::nullopt, [] {
        return eachAllocationRefused([] {
            try {
                const std::string digest = hexString(SHA256::hash(std::string_view("abc")));
                return digest == abcDigest ? std::string("the digest") : "a wrong digest " + digest;
            } catch (const std::bad_alloc&) {
                return std::string("std::bad_alloc");
            }
        });
    }, deadline);
    const std::string where = run.end.describe() + "\n" + run.report;
    ASSERT_TRUE(run.end.exited(0)) << where;
    const Verdicts verdicts = verdictsOf(run.report);
    EXPECT_EQ(verdicts.whole, "the digest") << where;
    std::size_t thrown = 0;
    for (const std::string& given : verdicts.refused) {
        EXPECT_TRUE(given == "std::bad_alloc" || given == "the digest") << given << "\n" << where;
        if (given == "std::bad_alloc") ++thrown;
    }
    EXPECT_GT(thrown, 0u) << where;
}

const MarkdownDocumentEpoch heapEpoch{"heap-doc", 1};

// What the pipeline gives for a text's first screen: "refused" (no block, an empty last batch),
// "shown, <n> blocks", "half a first screen", or the exception that escaped. The document is kept
// in `kept`.
std::string firstScreenOf(const std::string& text, std::optional<MarkdownLoadPipeline::PreparedDocument>& kept) {
    try {
        kept = MarkdownLoadPipeline::prepare({"heap-doc.md", text, nullptr}, heapEpoch, 1,
                                             MarkdownTailBatchPolicy::firstBatchByteBudget, 40,
                                             MarkdownTailBatchPolicy::maximumPrefixBlockCount,
                                             DocumentPipelineDiagnostics::create());
    } catch (const std::exception& error) {
        return std::string("exception: ") + error.what();
    }
    const auto shown = static_cast<std::int64_t>(kept->committedRevision.semanticArtifact.blockIndex->size());
    if (shown == 0 && kept->prefixBlockCount == 0 && kept->firstBatch.payload == "[]" && kept->firstBatch.isLast) {
        return "refused";
    }
    if (shown > 0 && kept->prefixBlockCount == shown && kept->firstBatch.blockCount == shown) {
        return "shown, " + std::to_string(shown) + " blocks";
    }
    return "half a first screen";
}

// The first screen of a 200 KB text whose digest is refused memory is the pipeline's refusal: no
// block, an empty last batch. Nothing escapes it, and where the refusal did not stop
// the hash the first screen is shown as it is with none.
TEST_F(HashingUnderRefusals, TheFirstScreenOfATextWhoseHashIsRefusedIsTheRefusal) {
    const std::string text = ordinarySections(200000);
    const auto run = runInChild(std::nullopt, [&] {
        return eachAllocationRefused([&] {
            std::optional<MarkdownLoadPipeline::PreparedDocument> document;
            return firstScreenOf(text, document);
        });
    }, deadline);
    const std::string where = run.end.describe() + "\n" + run.report;
    ASSERT_TRUE(run.end.exited(0)) << where;
    const Verdicts verdicts = verdictsOf(run.report);
    EXPECT_TRUE(verdicts.whole.starts_with("shown, ")) << where;
    std::size_t refused = 0;
    for (const std::string& given : verdicts.refused) {
        EXPECT_TRUE(given == "refused" || given == verdicts.whole) << given << "\n" << where;
        if (given == "refused") ++refused;
    }
    EXPECT_GT(refused, 0u) << where;
}

// Memory that stays short, after OpenSSL started up: every OpenSSL allocation refused once the
// first `allowed` are made (0 to 11, a few hashes' worth), so that no hash after that point goes
// through. `step` runs once for each, in a fresh count, and gives what it saw for a line
// "allowed <n>, <what it gave>"; it is handed a function telling whether what ran since its last
// call met the refusals.
std::string stepsWithHashingRunningOut(const std::function<std::string(const std::function<bool()>&)>& step) {
    std::string report;
    for (std::size_t allowed = 0; allowed <= 11; ++allowed) {
        refuseOpenSSLAllocationsAfter(allowed);
        std::size_t reached = 0;
        // Whether what ran since the last call reached a refused allocation.
        const auto refusedSince = [&] {
            const std::size_t now = openSSLAllocations();
            const bool refused = now > reached && now > allowed;
            reached = now;
            return refused;
        };
        const std::string given = step(refusedSince);
        refuseOpenSSLAllocation(0);
        report += "allowed " + std::to_string(allowed) + ", " + given + "\n";
    }
    return report;
}

// The report's lines after "allowed <n>, ".
std::vector<std::string> stepLines(const std::string& report) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < report.size();) {
        const auto end = report.find('\n', at);
        const std::string line = report.substr(at, end - at);
        const auto comma = line.find(", ");
        if (line.starts_with("allowed ") && comma != std::string::npos) lines.push_back(line.substr(comma + 2));
        at = end == std::string::npos ? report.size() : end + 1;
    }
    return lines;
}

// Two texts loaded one after the other, with hashing running out before, between or after them:
// the first screen of each whose hash ran into the refusals is the pipeline's refusal, which needs
// no hash of its own (it once hashed the text again, and std::bad_alloc escaped); one hashed in
// time is shown. The tail after a shown first screen is the whole document or its refusal.
TEST_F(HashingUnderRefusals, EveryFirstScreenPastTheLastHashIsTheRefusal) {
    const std::string text = ordinarySections(20000);
    const auto run = runInChild(std::nullopt, [&] {
        const std::string started = openSSLStarted();
        if (!started.empty()) return started;
        return stepsWithHashingRunningOut([&](const std::function<bool()>& refusedSince) {
            std::string given;
            for (const char* name : {"first", "second"}) {
                std::optional<MarkdownLoadPipeline::PreparedDocument> document;
                const std::string screen = firstScreenOf(text, document);
                given += std::string(name) + (refusedSince() ? " (hash refused): " : " (hashed): ") + screen;
                if (screen.starts_with("shown, ")) {
                    try {
                        const auto tail = MarkdownLoadPipeline::prepareTail(
                            document->committedRevision, document->prefixBlockCount, DocumentPipelineDiagnostics::create());
                        const auto& semantic = tail.committedRevision.semanticArtifact;
                        if (semantic.blockIndex->empty() && !semantic.snapshot && !tail.renderSession) {
                            given += ", tail refused";
                        } else if (semantic.snapshot && semantic.blockIndex->size() > 0) {
                            given += ", tail whole";
                        } else {
                            given += ", half a tail";
                        }
                    } catch (const std::exception& error) {
                        given += std::string(", tail exception: ") + error.what();
                    }
                }
                given += "; ";
            }
            return given;
        });
    }, deadline);
    const std::string where = run.end.describe() + "\n" + run.report;
    ASSERT_TRUE(run.end.exited(0)) << where;
    const auto lines = stepLines(run.report);
    ASSERT_EQ(lines.size(), 12u) << where;
    std::size_t refused = 0;
    for (const std::string& line : lines) {
        for (std::size_t at = 0; at < line.size();) {
            const auto end = line.find("; ", at);
            const std::string load = line.substr(at, end - at);
            at = end == std::string::npos ? line.size() : end + 2;
            const auto colon = load.find(": ");
            const std::string given = load.substr(colon + 2);
            if (load.find("(hash refused)") != std::string::npos) {
                EXPECT_EQ(given, "refused") << load << "\n" << where;
                ++refused;
            } else {
                EXPECT_TRUE(given.starts_with("shown, ") &&
                            (given.ends_with(", tail whole") || given.ends_with(", tail refused")))
                    << load << "\n" << where;
            }
        }
    }
    // With nothing allowed, both loads met the refusals.
    EXPECT_GE(refused, 2u) << where;
}

// An editor's session given documents while hashing runs out: it refuses one whose hash is refused
// (asked for it, it has nothing), as it was, and holds one hashed in time. The process goes on (a
// refused hash on the session's queue once ended it), and once OpenSSL has memory again the
// session takes the next document.
TEST_F(HashingUnderRefusals, AnEditorSessionRefusesADocumentItCannotHash) {
    const auto run = runInChild(std::nullopt, [] {
        const std::string started = openSSLStarted();
        if (!started.empty()) return started;
        // Made while OpenSSL has memory: a new session hashes its empty text.
        std::optional<DocumentSession> session(std::in_place, std::make_shared<SelfWriteSuppression>());
        std::uint64_t generation = 0;
        const std::u16string text = u"# 标题\n\n正文一段。\n";
        // What the session holds under the generation: "nothing", "the text" or another text.
        const auto held = [&]() -> std::string {
            std::optional<std::optional<DocumentSession::Snapshot>> answer;
            session->snapshot(generation, [&](std::optional<DocumentSession::Snapshot> snapshot) { answer = snapshot; });
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!answer && std::chrono::steady_clock::now() < until) MainQueue::drainWaiting(0.05);
            if (!answer) return "no answer";
            if (!*answer) return "nothing";
            return (*answer)->text == text ? "the text" : "another text";
        };
        const auto load = [&] {
            session->configure(std::nullopt, text, TextEncoding::utf8, 1, ++generation);
        };
        std::string report = stepsWithHashingRunningOut([&](const std::function<bool()>& refusedSince) {
            load();
            const std::string given = held();
            return std::string(refusedSince() ? "hash refused: " : "hashed: ") + given;
        });
        load();
        report += "afterwards: " + held() + "\n";
        session.reset();
        return report;
    }, deadline);
    const std::string where = run.end.describe() + "\n" + run.report;
    ASSERT_TRUE(run.end.exited(0)) << where;
    const auto lines = stepLines(run.report);
    ASSERT_EQ(lines.size(), 12u) << where;
    for (const std::string& line : lines) {
        EXPECT_TRUE(line == "hash refused: nothing" || line == "hashed: the text") << line << "\n" << where;
    }
    EXPECT_EQ(lines.front(), "hash refused: nothing") << where;
    EXPECT_NE(run.report.find("afterwards: the text\n"), std::string::npos) << where;
}

}  // namespace
}  // namespace lirvex::test
