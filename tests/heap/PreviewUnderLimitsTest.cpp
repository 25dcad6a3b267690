// The built preview program under the limits a person sets with `prlimit --as` and `--data`, at
// every step of a range: it shows the page, shows the page that refuses the text, or says in one
// line that memory ran out (status 71). It is never ended by a signal, and never by the runtime's
// terminate message.
#include "LirvexQuickLook/QuickLookPreviewHTML.h"
#include "tests/heap/HeapTexts.h"
#include "tests/heap/LimitedChildren.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

namespace lirvex::test {
namespace {

namespace Q = QuickLookPreviewHTML;

const std::string outOfMemory = "lirvex-quicklook: out of memory\n";
// Far above what one preview of a megabyte needs on a busy two-core machine.
constexpr std::chrono::seconds deadline{120};

struct PreviewRun {
    std::size_t limit = 0;
    ChildEnd end;
    std::string out;
    std::string err;
};

// The built preview on `arguments`, once under each limit. The runs are separate processes with
// files of their own, so a few run at once.
std::vector<PreviewRun> previewUnder(MemoryLimit limit, const std::vector<std::size_t>& limits,
                                     const std::vector<std::string>& arguments, const TempDir& dir) {
    constexpr std::size_t atOnce = 4;
    std::vector<PreviewRun> runs;
    for (std::size_t first = 0; first < limits.size(); first += atOnce) {
        std::vector<pid_t> children;
        for (std::size_t i = first; i < std::min(limits.size(), first + atOnce); ++i) {
            const std::string name = "run-" + std::to_string(i);
            children.push_back(startProgram({LIRVEX_QUICKLOOK, arguments, currentVariables(),
                                             LimitSetting::at(limit, limits[i]), {}, dir / (name + ".out"),
                                             dir / (name + ".err")}));
        }
        const auto ends = waitForAll(children, deadline);
        for (std::size_t i = first; i < first + children.size(); ++i) {
            const std::string name = "run-" + std::to_string(i);
            runs.push_back({limits[i], ends[i - first], TempDir::read(dir / (name + ".out")),
                            TempDir::read(dir / (name + ".err"))});
        }
    }
    return runs;
}

// The least limit, to `step`, under which the program starts and prints its usage; none when it
// starts under no limit up to a petabyte.
std::optional<std::size_t> leastLimitToStart(MemoryLimit limit, std::size_t step, const TempDir& dir) {
    const auto starts = [&](std::size_t bytes) {
        const auto run = previewUnder(limit, {bytes}, {"--help"}, dir);
        return run.front().end.exited(0);
    };
    std::size_t high = mebibytes(64);
    while (!starts(high)) {
        if (high >= (std::size_t{1} << 50)) return std::nullopt;
        high *= 2;
    }
    std::size_t low = high > mebibytes(64) ? high / 2 : 0;
    while (high - low > step) {
        const std::size_t middle = low + (high - low) / 2;
        (starts(middle) ? high : low) = middle;
    }
    return high;
}

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

using PreviewRunningOut = HeapTest;

// Where memory runs out outside the parse, the preview says so in one line and ends with its own
// status, never with the runtime's terminate message and SIGABRT. The limits are counted from the
// least the program needs to print its usage, so the scan covers the same ground however large the
// program grows: just below that least the loader cannot load it or its first allocations fail,
// above it the note's allocations fail, then the page is shown. (Further down, the kernel cannot map
// the program at all and kills it with SIGSEGV before it runs, which no program can change.) The
// limits a person met the terminate message under, 42 MiB of address space and 1 MiB of data, are
// judged too wherever the program can start under them.
TEST_F(PreviewRunningOut, EndsInOneLineAtEveryLimit) {
    TempDir dir;
    const auto notes = std::string(LIRVEX_QUICKLOOK_DATA_DIR) + "/notes.md";
    const std::string page = Q::document(notes);
    const std::size_t step = 16u << 10;
    struct Case {
        const char* name;
        MemoryLimit limit;
        std::size_t metBy;
    };
    for (const Case& c : {Case{"address space", MemoryLimit::addressSpace, mebibytes(42)},
                          Case{"data", MemoryLimit::data, mebibytes(1)}}) {
        SCOPED_TRACE(c.name);
        const auto least = leastLimitToStart(c.limit, step, dir);
        ASSERT_TRUE(least) << "the program does not start under any limit";
        std::vector<std::size_t> limits;
        for (std::size_t limit = *least - (96u << 10); limit <= *least + (512u << 10); limit += step) limits.push_back(limit);
        if (c.metBy >= limits.front()) limits.push_back(c.metBy);
        int pages = 0;
        int ranOut = 0;
        for (const auto& run : previewUnder(c.limit, limits, {notes}, dir)) {
            const std::string where = "under a limit of " + std::to_string(run.limit) + " bytes (" +
                                      std::to_string((static_cast<long long>(run.limit) - static_cast<long long>(*least)) / 1024) +
                                      " KiB from the least to start): " + run.end.describe();
            if (run.end.exited(0)) {
                EXPECT_TRUE(run.out == page) << where << ": a page of " << run.out.size() << " bytes, not the note's";
                EXPECT_EQ(run.err, "") << where;
                ++pages;
            } else if (run.end.exited(127) && run.limit < *least) {
                // The loader could not load the program: none of its code ran.
                EXPECT_EQ(run.err.find("terminate"), std::string::npos) << where << ": " << run.err;
            } else {
                EXPECT_TRUE(run.end.exited(71)) << where << ": " << run.err;
                EXPECT_EQ(run.err, outOfMemory) << where;
                EXPECT_EQ(run.out, "") << where;
                ++ranOut;
            }
        }
        EXPECT_GT(ranOut, 0) << "no limit of the scan ran out of memory in the program";
        EXPECT_GT(pages, 0) << "no limit of the scan showed the page";
    }
}

struct ScanCase {
    const char* name;
    std::string (*text)(std::size_t bytes);
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

class PreviewScan : public HeapTest, public ::testing::WithParamInterface<ScanCase> {};

// At every MiB of a range: under `--as` from the least the program starts at (its usage printed)
// to 40 MiB above, where a megabyte's parse, its passes and its page meet the limit at every
// point of their way; under `--data` from 2 to 83 MiB. Each run shows the text's page or the page
// that refuses it, or ends with status 71 and its one line.
TEST_P(PreviewScan, EveryRunEndsWithAPageOrOutOfMemory) {
    TempDir dir;
    const auto file = dir.write("text.md", GetParam().text(megabyte)).string();
    const std::string shown = Q::document(file);
    const std::string refused = Q::errorDocument(Q::PreviewError::parseTooLarge);
    ASSERT_TRUE(shown != refused) << "the text is refused with no limit";

    for (const MemoryLimit limit : {MemoryLimit::addressSpace, MemoryLimit::data}) {
        std::vector<std::size_t> limits;
        if (limit == MemoryLimit::addressSpace) {
            const auto least = leastLimitToStart(limit, mebibytes(1), dir);
            ASSERT_TRUE(least) << "the program does not start under any limit";
            for (std::size_t bytes = *least; bytes <= *least + mebibytes(40); bytes += mebibytes(1)) limits.push_back(bytes);
        } else {
            for (std::size_t bytes = mebibytes(2); bytes <= mebibytes(83); bytes += mebibytes(1)) limits.push_back(bytes);
        }
        int pages = 0;
        int refusals = 0;
        int ranOut = 0;
        for (const auto& run : previewUnder(limit, limits, {file}, dir)) {
            const std::string where = LimitSetting::at(limit, run.limit).describe() + ": " + run.end.describe();
            if (run.end.exited(0)) {
                EXPECT_TRUE(run.out == shown || run.out == refused)
                    << where << ": a page of " << run.out.size() << " bytes that is neither the text's nor its refusal";
                EXPECT_EQ(run.err, "") << where;
                (run.out == shown ? pages : refusals) += 1;
            } else {
                EXPECT_TRUE(run.end.exited(71)) << where << ": " << run.err;
                EXPECT_EQ(run.err, outOfMemory) << where;
                EXPECT_EQ(run.out.size(), 0u) << where;
                ++ranOut;
            }
        }
        std::cout << limits.size() << " limits from " << LimitSetting::at(limit, limits.front()).describe() << " to "
                  << mib(limits.back()) << ": " << pages << " pages, " << refusals << " refusals, " << ranOut
                  << " out of memory\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, PreviewScan,
                         ::testing::Values(ScanCase{"Sections", ordinarySections},
                                           ScanCase{"Documentation", documentationText},
                                           ScanCase{"WideTables", wideTables}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lirvex::test
