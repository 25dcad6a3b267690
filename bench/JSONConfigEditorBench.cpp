// JSON configuration editor: probe (value of the server entry) and upsert on a 5 MB settings file,
// against parsing the same text with nlohmann::json. The "x_nlohmann" counter is the ratio: the
// time of one editor operation ÷ one nlohmann parse of the same text (below 1: the operation,
// which scans the whole text, converts the entry and splices, is faster than one plain parse).
#include "LirvexCore/LirvexCore.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <random>

namespace {

// A large agent settings file: many per-project records, the server table near the end.
std::string makeText() {
    std::string text = "{\n  \"numStartups\": 412,\n  \"projects\": {\n";
    std::mt19937 random(11);
    int project = 0;
    while (text.size() < 5 * 1024 * 1024) {
        if (project > 0) text += ",\n";
        text += "    \"/home/person/src/project-" + std::to_string(project++) + "\": {\n";
        text += "      \"allowedTools\": [\"Bash(git status)\", \"Read\", \"Edit\"],\n";
        text += "      \"history\": [";
        for (int i = 0; i < 8; ++i) {
            if (i > 0) text += ", ";
            text += "{\"display\": \"请把第 " + std::to_string(random() % 1000) + " 行改短一些\", \"pastedContents\": {}}";
        }
        text += "],\n      \"lastCost\": " + std::to_string(random() % 10000) + ".25,\n";
        text += "      \"hasTrustDialogAccepted\": true\n    }";
    }
    text += "\n  },\n  \"mcpServers\": {\n    \"other\": {\"command\": \"other-server\", \"args\": []}\n  }\n}\n";
    return text;
}

const std::string& text() {
    static const std::string value = makeText();
    return value;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double nlohmannParseSeconds() {
    static const double seconds = [] {
        const int rounds = 5;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(nlohmann::json::parse(text()));
        return secondsSince(start) / rounds;
    }();
    return seconds;
}

lirvex::ConfigEntry entry() {
    return lirvex::ConfigEntry{{"mcpServers"},
                               "lirvex",
                               lirvex::ConfigValue{{"command", "/usr/local/bin/lirvex"},
                                                   {"args", lirvex::ConfigValue::array({"mcp", "--provider", "claude"})}},
                               std::nullopt};
}

lirvex::JSONConfigEditor editorOnText() {
    lirvex::JSONConfigEditor editor("/bench/settings.json");
    editor.loadForTesting(text());
    return editor;
}

void BM_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_Probe(benchmark::State& state) {
    auto editor = editorOnText();
    const auto wanted = entry();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(editor.value(wanted));
    state.counters["x_nlohmann"] = secondsSince(start) / static_cast<double>(state.iterations()) / nlohmannParseSeconds();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond);

void BM_Upsert(benchmark::State& state) {
    const auto wanted = entry();
    double editing = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto editor = editorOnText();
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(editor.upsert(wanted));
        editing += secondsSince(start);
    }
    state.counters["x_nlohmann"] = editing / static_cast<double>(state.iterations()) / nlohmannParseSeconds();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_Upsert)->Unit(benchmark::kMillisecond);

}  // namespace
