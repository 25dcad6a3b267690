#pragma once

// One whole-process comparison: the baseline program runs once, ours once per benchmark
// iteration, and the counters give ours ÷ baseline in wall-clock time (`counter`) and in processor
// time (`counter` + "_cpu", steadier on a shared machine), with the input's size in MB.
#include "bench/ProcessTiming.h"

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lirvex::bench {

inline void compareProcesses(benchmark::State& state, const std::vector<std::string>& ours,
                             const std::vector<std::string>& baseline, const std::string& counter, std::size_t inputBytes) {
    const auto theirs = processTimes(baseline, 1, true);
    if (theirs.wall == 0) {
        state.SkipWithError(("baseline did not run: " + baseline[0]).c_str());
        return;
    }
    double wall = 0, processor = 0;
    for (auto _ : state) {
        const auto run = processTimes(ours, 1, true);
        if (run.wall == 0) {
            state.SkipWithError(("our program failed: " + ours[0]).c_str());
            return;
        }
        wall += run.wall;
        processor += run.processor;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["MB"] = static_cast<double>(inputBytes) / 1e6;
    state.counters["baseline_s"] = theirs.wall;
    state.counters[counter] = wall / runs / theirs.wall;
    state.counters[counter + "_cpu"] = theirs.processor > 0 ? processor / runs / theirs.processor : 0;
}

// Ours and the baseline in turn, each once per iteration on every pair of commands, so that a busy
// moment of the machine weighs on both alike. The times summed over all iterations; none, with the
// benchmark skipped, when either program failed.
struct AlternatedTimes {
    double oursWall = 0, oursProcessor = 0, theirsWall = 0, theirsProcessor = 0;
};
using CommandPair = std::pair<std::vector<std::string>, std::vector<std::string>>;  // ours, the baseline's

inline std::optional<AlternatedTimes> alternateProcesses(benchmark::State& state, const std::vector<CommandPair>& pairs) {
    AlternatedTimes times;
    for (auto _ : state) {
        for (const auto& [oursCommand, baselineCommand] : pairs) {
            const auto ours = processTimes(oursCommand, 1, true);
            const auto theirs = processTimes(baselineCommand, 1, true);
            if (ours.wall == 0 || theirs.wall == 0) {
                state.SkipWithError(ours.wall == 0 ? "our program failed" : "the baseline failed");
                return std::nullopt;
            }
            times.oursWall += ours.wall;
            times.oursProcessor += ours.processor;
            times.theirsWall += theirs.wall;
            times.theirsProcessor += theirs.processor;
        }
    }
    return times;
}

}  // namespace lirvex::bench
