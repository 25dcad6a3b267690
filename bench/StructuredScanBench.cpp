// The structured-text scans on 50 MB documents, one per format, whose string values are half
// Chinese text (so each stays within the scan's 32 Mi UTF-16 unit ceiling), against the tools a
// person would otherwise use to check such a file, as whole processes started afresh each run:
// - JSON: `jq empty` (counter "x_jq");
// - XML: `xmllint --noout --nonet` (counter "x_xmllint");
// - YAML: Python's `yaml.safe_load` with the C loader when the module has it (counter "x_pyyaml").
// `lirvex_structured_scan_file` reads, decodes, indexes and scans the same file. Counters are
// ours ÷ baseline (below 1 is faster), in wall-clock time and, with "_cpu", in processor time. A JSON comparison in memory, against nlohmann-json's
// validating `accept` on the same UTF-8 bytes, gives "x_nlohmann".
#include "LirvexCore/LirvexCore.h"
#include "bench/BaselineProgram.h"
#include "bench/ProcessComparison.h"
#include "bench/ScratchFolder.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <string>

namespace {

constexpr std::size_t targetBytes = 50'000'000;

lirvex::bench::ScratchFolder& scratch() {
    static lirvex::bench::ScratchFolder folder("lirvex-structured-bench-");
    return folder;
}

// A Chinese phrase of 8 to 24 characters, with a few ASCII words between.
std::string phrase(std::mt19937& random) {
    static const char* words[] = {"批注", "文档", "阅读", "修改", "段落", "代理", "结构", "输出", "检查", "配置"};
    std::string out;
    const int count = 4 + static_cast<int>(random() % 9);
    for (int i = 0; i < count; ++i) out += words[random() % 10];
    if (random() % 3 == 0) out += " v" + std::to_string(random() % 100);
    return out;
}

std::string makeJSON(std::mt19937& random) {
    std::string text = "[\n";
    for (int record = 0; text.size() < targetBytes; ++record) {
        if (record) text += ",\n";
        text += "  {\"id\": " + std::to_string(record) + ", \"title\": \"" + phrase(random) + "\", \"score\": " +
                std::to_string(random() % 1000) + "." + std::to_string(random() % 100) +
                ", \"tags\": [\"" + phrase(random) + "\", \"" + phrase(random) + "\"], \"done\": " +
                (record % 2 ? "true" : "false") + ", \"note\": {\"by\": \"agent\", \"text\": \"" + phrase(random) +
                "\\n" + phrase(random) + "\"}}";
    }
    return text + "\n]\n";
}

std::string makeXML(std::mt19937& random) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<documents>\n";
    for (int record = 0; text.size() < targetBytes; ++record) {
        text += "  <document id=\"" + std::to_string(record) + "\" state=\"" + (record % 2 ? "open" : "done") +
                "\">\n    <title>" + phrase(random) + "</title>\n    <body lang=\"zh\">" + phrase(random) + " &amp; " +
                phrase(random) + "</body>\n    <tags><tag>" + phrase(random) + "</tag><tag/></tags>\n  </document>\n";
    }
    return text + "</documents>\n";
}

std::string makeYAML(std::mt19937& random) {
    std::string text = "documents:\n";
    for (int record = 0; text.size() < targetBytes; ++record) {
        text += "  - id: " + std::to_string(record) + "\n    title: \"" + phrase(random) + "\"\n    score: " +
                std::to_string(random() % 1000) + "\n    done: " + (record % 2 ? "true" : "false") +
                "\n    tags:\n      - " + phrase(random) + "\n      - " + phrase(random) + "\n    note:\n      by: agent\n      text: " +
                phrase(random) + "  # 备注\n";
    }
    return text;
}

struct Fixture {
    std::string bytes;
    std::filesystem::path path;
};

const Fixture& fixture(const std::string& format) {
    static std::map<std::string, Fixture> fixtures;
    auto found = fixtures.find(format);
    if (found != fixtures.end()) return found->second;
    std::mt19937 random(7);
    Fixture f;
    f.bytes = format == "json" ? makeJSON(random) : format == "xml" ? makeXML(random) : makeYAML(random);
    std::filesystem::create_directories(scratch().path());
    f.path = scratch().path() / ("document." + format);
    std::ofstream(f.path, std::ios::binary) << f.bytes;
    return fixtures.emplace(format, std::move(f)).first->second;
}

const std::string pyyamlScript =
    "import sys, yaml\n"
    "Loader = getattr(yaml, 'CSafeLoader', yaml.SafeLoader)\n"
    "with open(sys.argv[1], 'rb') as f:\n"
    "    yaml.load(f, Loader=Loader)\n";

void compareProcesses(benchmark::State& state, const std::string& format, const std::string& profile,
                      const std::vector<std::string>& baseline, const std::string& counter) {
    const auto& f = fixture(format);
    lirvex::bench::compareProcesses(state, {LIRVEX_STRUCTURED_SCAN_FILE, profile, f.path.string()}, baseline, counter,
                                    f.bytes.size());
}

void BM_JSONProcess(benchmark::State& state) {
    compareProcesses(state, "json", "JSON", {lirvex::bench::baselineProgram("jq"), "empty", fixture("json").path.string()}, "x_jq");
}
BENCHMARK(BM_JSONProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_XMLProcess(benchmark::State& state) {
    compareProcesses(state, "xml", "XML", {lirvex::bench::baselineProgram("xmllint"), "--noout", "--nonet", fixture("xml").path.string()}, "x_xmllint");
}
BENCHMARK(BM_XMLProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_YAMLProcess(benchmark::State& state) {
    compareProcesses(state, "yaml", "YAML", {lirvex::bench::baselineProgram("python3"), "-c", pyyamlScript, fixture("yaml").path.string()},
                     "x_pyyaml");
}
BENCHMARK(BM_YAMLProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// In memory: the scan of the decoded text against nlohmann-json's validation of the bytes.
void BM_JSONInMemory(benchmark::State& state) {
    const auto& f = fixture("json");
    const auto text = lirvex::Unicode::toUTF16(f.bytes);
    const std::vector<std::int64_t> lineStarts{0};
    const auto start = std::chrono::steady_clock::now();
    bool accepted = nlohmann::json::accept(f.bytes);
    const double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double total = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        auto result = lirvex::StructuredTextScanner::scan(text, lineStarts, lirvex::StructuredTextProfile::json, nullptr);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        accepted = accepted && result.diagnostics.empty();
        benchmark::DoNotOptimize(result);
    }
    if (!accepted) state.SkipWithError("the document was not valid to both sides");
    state.counters["x_nlohmann"] = total / static_cast<double>(state.iterations()) / theirs;
}
BENCHMARK(BM_JSONInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
