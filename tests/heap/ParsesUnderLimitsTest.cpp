// Parses under a memory limit on the C heap itself: several at once, each on its own thread with its
// own heap pool; one after the process took most of its room; one in a child forked while another
// thread parses. Every one ends with a verdict, the text shown or refused, and the process goes on:
// no abort, no exception, no wait for a thread that is not there.
#include "LirvexCore/LirvexCore.h"
#include "tests/heap/HeapTexts.h"
#include "tests/heap/LimitedChildren.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace lirvex::test {
namespace {

// Far above what the work needs on a busy two-core machine; a child still running then is hung.
constexpr std::chrono::seconds deadline{240};

// What one entry point made of a text: "shown" or "refused", or what else it did.
using Entry = std::string (*)(const std::string& text);

std::string readingPath(const std::string& text) {
    const auto document = MarkdownBlockRendering::renderBlockDocument(text, "heap-doc", 1, 1);
    if (document.semanticSnapshot && !document.blocks.empty()) return "shown";
    if (!document.semanticSnapshot && document.blocks.empty() && document.outline.empty()) return "refused";
    return "half a document";
}

std::string render(const std::string& text) {
    return MarkdownRenderer().renderWithinBudget(text) ? "shown" : "refused";
}

// What `entry` made of the text, or what escaped it.
std::string verdictOf(Entry entry, const std::string& text) {
    try {
        return entry(text);
    } catch (const std::exception& error) {
        return std::string("exception: ") + error.what();
    } catch (...) {
        return "exception of an unknown type";
    }
}

struct NamedText {
    const char* name;
    std::string text;
};

// The four texts of a mixed load, made before the child is forked.
const std::vector<NamedText>& mixedTexts() {
    static const std::vector<NamedText> texts{{"sections", ordinarySections(megabyte)},
                                              {"documentation", documentationText(megabyte)},
                                              {"tables", wideTables(megabyte)},
                                              {"stars", starredText(megabyte)}};
    return texts;
}

struct EntryCase {
    const char* name;
    Entry entry;
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class ParsesAtOnce : public HeapTest, public ::testing::WithParamInterface<EntryCase> {};

// Under each limit, eight threads start together, each on the next of the four texts and then on
// the one after it, so that the second runs on heap pools holding what the first gave back; each
// writes its verdicts.
TEST_P(ParsesAtOnce, EveryThreadEndsWithAVerdict) {
    const auto& texts = mixedTexts();
    constexpr std::size_t threads = 8;
    constexpr std::size_t rounds = 2;
    for (const auto& setting : {LimitSetting::spare(MemoryLimit::addressSpace, mebibytes(1024)),
                                LimitSetting::spare(MemoryLimit::addressSpace, mebibytes(400)),
                                LimitSetting::spare(MemoryLimit::data, mebibytes(400)),
                                LimitSetting::spare(MemoryLimit::data, mebibytes(1024))}) {
        const auto run = runInChild(setting, [&] {
            std::vector<std::string> verdicts(threads * rounds);
            std::atomic<std::size_t> ready{0};
            std::vector<std::thread> workers;
            for (std::size_t i = 0; i < threads; ++i) {
                workers.emplace_back([&, i] {
                    ++ready;
                    while (ready.load() < threads) std::this_thread::yield();
                    for (std::size_t round = 0; round < rounds; ++round) {
                        verdicts[i * rounds + round] = verdictOf(GetParam().entry, texts[(i + round) % texts.size()].text);
                    }
                });
            }
            for (auto& worker : workers) worker.join();
            std::string report;
            for (std::size_t i = 0; i < verdicts.size(); ++i) {
                report += "thread " + std::to_string(i / rounds) + ", " + texts[(i / rounds + i % rounds) % texts.size()].name +
                          ": " + verdicts[i] + "\n";
            }
            return report;
        }, deadline);
        const std::string where = setting.describe() + ": " + run.end.describe() + "\n" + run.report;
        EXPECT_TRUE(run.end.exited(0)) << where;
        if (!run.end.exited(0)) continue;
        std::size_t verdicts = 0;
        for (std::size_t at = 0; at < run.report.size();) {
            const auto end = run.report.find('\n', at);
            const std::string line = run.report.substr(at, end - at);
            const std::string verdict = line.substr(line.find(": ") + 2);
            EXPECT_TRUE(verdict == "shown" || verdict == "refused") << line << "\n" << where;
            ++verdicts;
            at = end + 1;
        }
        EXPECT_EQ(verdicts, threads * rounds) << where;
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, ParsesAtOnce,
                         ::testing::Values(EntryCase{"ReadingPath", readingPath}, EntryCase{"Render", render}),
                         [](const auto& info) { return std::string(info.param.name); });

// Memory a process took for other things and still holds; `bytes` of address space, never touched.
std::vector<void*> take(std::size_t bytes, std::size_t piece) {
    std::vector<void*> taken;
    for (std::size_t done = 0; done < bytes; done += piece) {
        void* block = std::malloc(piece);
        if (!block) break;
        static_cast<volatile char*>(block)[0] = 1;
        taken.push_back(block);
    }
    return taken;
}

// The process took most of the 1,024 MiB it had to spare, about 900 of them, before it read the text:
// the text is shown or refused. Taken in steps around 900 MiB, so that the room left meets each
// step of the reading path, whatever the text holds exactly.
using ParseAfterTakingMemory = HeapTest;

TEST_F(ParseAfterTakingMemory, TheReadingPathEndsWithAVerdict) {
    const std::string text = ordinarySections(megabyte);
    for (std::size_t took = 860; took <= 980; took += 10) {
        const auto run = runInChild(LimitSetting::spare(MemoryLimit::addressSpace, mebibytes(1024)), [&] {
            const auto taken = take(mebibytes(took), mebibytes(10));
            const std::string verdict = verdictOf(readingPath, text);
            for (void* block : taken) std::free(block);
            return "after taking " + std::to_string(taken.size() * 10) + " MiB: " + verdict;
        }, deadline);
        const std::string where = "took " + std::to_string(took) + " MiB: " + run.end.describe() + ": " + run.report;
        EXPECT_TRUE(run.end.exited(0)) << where;
        EXPECT_TRUE(run.report.ends_with(": shown") || run.report.ends_with(": refused")) << where;
    }
}

// The resident size of this process, in bytes.
std::size_t residentNow() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

// A thread reads a 3 MB text; once its parse is under way, the process forks. The child has only
// the thread that forked: under a limit that leaves its own 400 KB text too little, it must refuse
// (or show) that text and end, not wait for the reading thread it does not have.
using ParseInForkedChild = HeapTest;

TEST_F(ParseInForkedChild, TheChildEndsWithAVerdict) {
    const std::string large = ordinarySections(3 * megabyte);
    const std::string small = ordinarySections(400000);
    const auto run = runInChild(std::nullopt, [&] {
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
        const std::size_t before = residentNow();
        std::thread reader([&] {
            started = true;
            verdictOf(readingPath, large);
            finished = true;
        });
        // Under way: the parse holds a good part of what it will build.
        while (!finished && (!started || residentNow() < before + mebibytes(48))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const bool underWay = !finished;
        const pid_t child = ::fork();
        if (child == 0) {
            if (!applyLimit(LimitSetting::spare(MemoryLimit::addressSpace, mebibytes(16)))) ::_exit(3);
            const std::string verdict = verdictOf(readingPath, small);
            ::_exit(verdict == "shown" ? 10 : verdict == "refused" ? 11 : 12);
        }
        const ChildEnd end = waitForAll({child}, std::chrono::seconds(120)).front();
        reader.join();
        std::string report = underWay ? "" : "the parse had ended before the fork; ";
        if (end.exited(10)) return report + "the child showed its text";
        if (end.exited(11)) return report + "the child refused its text";
        return report + "the child: " + end.describe();
    }, deadline);
    ASSERT_TRUE(run.end.exited(0)) << run.end.describe() << "\n" << run.report;
    EXPECT_TRUE(run.report == "the child showed its text" || run.report == "the child refused its text") << run.report;
}

}  // namespace
}  // namespace lirvex::test
