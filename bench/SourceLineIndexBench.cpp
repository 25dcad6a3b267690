// SourceLineIndex: an incremental edit of a 5 MB text against rebuilding the index from the text.
// The "x_rebuild" counter is the ratio: one incremental edit ÷ one rebuild (below 1 is faster).
#include "LirvexCore/LirvexCore.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

namespace {

std::u16string makeText() {
    std::u16string text;
    text.reserve(5 * 1024 * 1024 / 2);
    std::mt19937 random(5);
    const char16_t* breaks[] = {u"\n", u"\r\n", u"\r"};
    while (text.size() < 5 * 1024 * 1024 / 2) {  // 5 MB of UTF-16
        text.append(static_cast<std::size_t>(20 + random() % 60), u'x');
        text.append(breaks[random() % 3]);
    }
    return text;
}

const std::u16string& text() {
    static const std::u16string value = makeText();
    return value;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_IncrementalEdit(benchmark::State& state) {
    auto rebuildStart = std::chrono::steady_clock::now();
    lirvex::SourceLineIndex index(text());
    const double rebuildSeconds = secondsSince(rebuildStart);
    std::mt19937 random(9);
    auto editsStart = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto location = static_cast<std::ptrdiff_t>(random() % static_cast<std::uint32_t>(index.utf16Length));
        index.replaceCharacters(location, 0, u"a\r\n");
        index.replaceCharacters(location, 3, u"");
        benchmark::DoNotOptimize(index.lineBreaks.data());
    }
    const double perEdit = secondsSince(editsStart) / static_cast<double>(state.iterations() * 2);
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["x_rebuild"] = perEdit / rebuildSeconds;
}
BENCHMARK(BM_IncrementalEdit);

void BM_RebuildFromScratch(benchmark::State& state) {
    for (auto _ : state) {
        lirvex::SourceLineIndex index(text());
        benchmark::DoNotOptimize(index.lineBreaks.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RebuildFromScratch)->Unit(benchmark::kMillisecond);

}  // namespace
