// Hashing when OpenSSL is refused memory: the hash reports it as std::bad_alloc, and the load
// pipeline's first screen, which hashes its text, gives its refusal; the process goes on. OpenSSL
// takes an allocator of its own only before it has allocated anything, so each test replaces it in
// a freshly forked child, hashes once to let OpenSSL start up (which may fail in its own way and is
// not what these tests are about), then refuses each allocation of the work in turn.
#include "LirvexCore/LirvexCore.h"
#include "tests/heap/HeapTexts.h"
#include "tests/heap/LimitedChildren.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace lirvex::test {
namespace {

// Far above what a few hashes, or a few first screens of 200 KB, need on a busy two-core machine.
constexpr std::chrono::seconds deadline{240};

// OpenSSL's allocations since the count was last set, and which of them is refused (1 the first;
// 0 for none).
std::atomic<std::size_t> openSSLAllocations{0};
std::atomic<std::size_t> refusedOpenSSLAllocation{0};

bool refuseThisAllocation() {
    const std::size_t nth = ++openSSLAllocations;
    return nth == refusedOpenSSLAllocation.load();
}

void* refusingMalloc(std::size_t size, const char*, int) { return refuseThisAllocation() ? nullptr : std::malloc(size); }
void* refusingRealloc(void* block, std::size_t size, const char*, int) {
    return refuseThisAllocation() ? nullptr : std::realloc(block, size);
}
void openSSLFree(void* block, const char*, int) { std::free(block); }

// From now on OpenSSL's `nth` allocation is refused (0: none), and whether it was is known.
void refuseOpenSSLAllocation(std::size_t nth) {
    refusedOpenSSLAllocation = nth;
    openSSLAllocations = 0;
}
bool refusalCame() {
    const std::size_t nth = refusedOpenSSLAllocation.load();
    return nth != 0 && openSSLAllocations.load() >= nth;
}

// In the child: OpenSSL allocates through the functions above, and has started up. An empty text
// when it did; else why not. The allocations of a hash must reach these functions, which shows that
// the OpenSSL this program calls is the one the hash calls.
std::string openSSLStarted() {
    if (CRYPTO_set_mem_functions(refusingMalloc, refusingRealloc, openSSLFree) != 1) {
        return "OpenSSL had allocated before the child replaced its allocator";
    }
    refuseOpenSSLAllocation(0);
    SHA256::hash(std::string_view("start-up"));
    refuseOpenSSLAllocation(0);
    SHA256::hash(std::string_view("counted"));
    if (openSSLAllocations.load() == 0) return "a hash made no allocation through the replaced allocator";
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
        const bool came = refusalCame();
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

// The first screen of a 200 KB text whose digest is refused memory is the pipeline's refusal: no
// block, an empty last batch. Nothing escapes it, and where the refusal did not stop
// the hash the first screen is shown as it is with none.
TEST_F(HashingUnderRefusals, TheFirstScreenOfATextWhoseHashIsRefusedIsTheRefusal) {
    const std::string text = ordinarySections(200000);
    const auto run = runInChild(std::nullopt, [&] {
        return eachAllocationRefused([&] {
            try {
                const auto document = MarkdownLoadPipeline::prepare(
                    {"heap-doc.md", text, nullptr}, MarkdownDocumentEpoch{"heap-doc", 1}, 1,
                    MarkdownTailBatchPolicy::firstBatchByteBudget, 40, MarkdownTailBatchPolicy::maximumPrefixBlockCount,
                    DocumentPipelineDiagnostics::create());
                const auto shown = static_cast<std::int64_t>(document.committedRevision.semanticArtifact.blockIndex->size());
                if (shown == 0 && document.prefixBlockCount == 0 && document.firstBatch.payload == "[]" &&
                    document.firstBatch.isLast) {
                    return std::string("refused");
                }
                if (shown > 0 && document.prefixBlockCount == shown && document.firstBatch.blockCount == shown) {
                    return "shown, " + std::to_string(shown) + " blocks";
                }
                return std::string("half a first screen");
            } catch (const std::exception& error) {
                return std::string("exception: ") + error.what();
            }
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

}  // namespace
}  // namespace lirvex::test
