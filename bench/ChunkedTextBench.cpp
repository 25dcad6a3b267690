// ChunkedText: 100,000 single-character insertions at random places into a 10 MB text, against
// the same insertions into one flat std::u16string. The "x_u16string" counter is the ratio:
// ours ÷ the flat string's time for the same insertions (below 1 is faster).
#include "LirvexCore/LirvexCore.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

namespace {

constexpr std::size_t textUnits = 10'000'000;  // ASCII: 10 MB in UTF-8
constexpr std::size_t insertions = 100'000;

const std::u16string& text() {
    static const std::u16string value = [] {
        std::u16string out;
        out.reserve(textUnits);
        std::mt19937 random(38);
        while (out.size() < textUnits) {
            const auto line = static_cast<std::size_t>(20 + random() % 60);
            for (std::size_t i = 0; i < line && out.size() < textUnits; ++i) out.push_back(static_cast<char16_t>(u'a' + random() % 26));
            if (out.size() < textUnits) out.push_back(u'\n');
        }
        return out;
    }();
    return value;
}

// Offsets drawn against the growing length, the same for both sides.
const std::vector<std::int64_t>& offsets() {
    static const std::vector<std::int64_t> value = [] {
        std::vector<std::int64_t> out;
        out.reserve(insertions);
        std::mt19937_64 random(1214);
        for (std::size_t i = 0; i < insertions; ++i) out.push_back(static_cast<std::int64_t>(random() % (textUnits + i + 1)));
        return out;
    }();
    return value;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double flatStringSeconds() {
    std::u16string flat = text();
    const auto start = std::chrono::steady_clock::now();
    for (auto offset : offsets()) flat.insert(static_cast<std::size_t>(offset), 1, u'x');
    benchmark::DoNotOptimize(flat.data());
    return secondsSince(start);
}

void BM_RandomSingleCharacterInserts(benchmark::State& state) {
    const double baseline = flatStringSeconds();
    double ours = 0;
    for (auto _ : state) {
        lirvex::ChunkedText chunked(text());
        const auto start = std::chrono::steady_clock::now();
        for (auto offset : offsets()) chunked.replaceCharacters({offset, 0}, u"x", true);
        ours += secondsSince(start);
        benchmark::DoNotOptimize(chunked.utf16Length());
    }
    ours /= static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * insertions));
    state.counters["ours_s"] = ours;
    state.counters["u16string_s"] = baseline;
    state.counters["x_u16string"] = ours / baseline;
}
BENCHMARK(BM_RandomSingleCharacterInserts)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
