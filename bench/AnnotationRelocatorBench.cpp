// Re-anchoring 1,000 text annotations after an edit near the start of a 5 MB Markdown document:
// the change script (under a 1-second deadline) plus the plan it leads, against the plan without
// a script, which has to search the whole text for every annotation the edit moved. The "x_plain"
// counter is the ratio: the scripted time ÷ the plain one (below 1 is faster).
#include "LirvexCore/LirvexCore.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>

namespace {

struct Fixture {
    std::u16string before, after;
    std::vector<lirvex::Annotation> annotations;
};

const Fixture& fixture() {
    static const Fixture value = [] {
        Fixture f;
        std::mt19937 random(7);
        std::u16string text;
        int line = 0;
        while (text.size() < 5 * 1024 * 1024 / 2) {  // 5 MB of UTF-16
            text += u"Paragraph " + lirvex::Unicode::toUTF16(std::to_string(line++)) +
                    u": 这一段说明了批注如何跟随文本移动, and the words keep going for a while.\n";
        }
        f.before = text;
        for (int i = 0; i < 1000; ++i) {
            const auto location = static_cast<std::int64_t>(random() % (text.size() - 100));
            auto start = text.rfind(u'\n', static_cast<std::size_t>(location));
            const auto begin = static_cast<std::int64_t>(start == std::u16string::npos ? 0 : start + 1);
            auto anchor = lirvex::AnnotationAnchor::make(text, begin, 14);
            if (!anchor) continue;
            f.annotations.emplace_back(lirvex::UUID::random(), lirvex::DocumentIdentity{"/bench/doc.md", std::nullopt},
                                       lirvex::AnnotationScope::selection(*anchor), "", std::nullopt, std::nullopt,
                                       std::vector<std::string>{}, 1, std::nullopt, lirvex::AnnotationState::delivered);
        }
        // An agent rewrote two paragraphs near the top and added one.
        f.after = text;
        auto second = f.after.find(u'\n') + 1;
        f.after.insert(second, u"A new paragraph the agent added.\n");
        auto third = f.after.find(u'\n', second + 40) + 1;
        f.after.replace(third, f.after.find(u'\n', third) - third, u"A rewritten paragraph.");
        return f;
    }();
    return value;
}

void BM_ReanchorThousandAnnotations5MB(benchmark::State& state) {
    const auto& f = fixture();
    auto plainStart = std::chrono::steady_clock::now();
    auto plain = lirvex::AnnotationRelocator::plan(f.annotations, f.after);
    const double plainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - plainStart).count();

    std::size_t relocated = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto script = lirvex::MarkdownChangeScript::compute(f.before, f.after, lirvex::Deadline::after(1.0));
        if (!script) {
            state.SkipWithError("no script within the 1-second deadline");
            break;
        }
        auto plan = lirvex::AnnotationRelocator::plan(f.annotations, f.after, script);
        relocated = plan.relocated.size();
        benchmark::DoNotOptimize(plan.stale.data());
    }
    const double perRun = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                          static_cast<double>(state.iterations());
    state.counters["annotations"] = static_cast<double>(f.annotations.size());
    state.counters["relocated"] = static_cast<double>(relocated);
    state.counters["plain_relocated"] = static_cast<double>(plain.relocated.size());
    state.counters["x_plain"] = perRun / plainSeconds;
}
BENCHMARK(BM_ReanchorThousandAnnotations5MB)->Unit(benchmark::kMillisecond);

}  // namespace
