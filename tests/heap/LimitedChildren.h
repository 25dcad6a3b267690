#pragma once

// Children run under a memory limit, on the C heap as people's programs have it: this program is
// built without the sanitizers, whose allocator replaces the heap (its per-thread pools, what they
// keep of freed memory) that an allowance must see. Each child is waited for with a bound, so that
// a child that never ends is killed and reported instead of hanging the suite; the bound is far
// above what the work needs and is no timing assertion.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lirvex::test {

// Whether AddressSanitizer replaced the C heap in this program.
constexpr bool heapReplacedBySanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// Every test here skips where the heap is not the C library's.
class HeapTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (heapReplacedBySanitizer) {
            GTEST_SKIP() << "built with AddressSanitizer, whose allocator replaces the C heap these tests are about; "
                            "they run from the build without sanitizers that ./scripts/test makes in build/plain";
        }
    }
};

// The two limits a person sets (`prlimit --as`, `prlimit --data`).
enum class MemoryLimit { addressSpace, data };

constexpr std::size_t mebibytes(std::size_t count) { return count << 20; }

// A limit set in a child: on what it maps (VmSize) or holds as data (VmData) when it is set, plus
// `spare`; or `absolute` bytes (for a program about to start, which maps next to nothing yet).
struct LimitSetting {
    MemoryLimit limit = MemoryLimit::addressSpace;
    std::size_t bytes = 0;
    bool absolute = false;

    static LimitSetting spare(MemoryLimit limit, std::size_t bytes) { return {limit, bytes, false}; }
    static LimitSetting at(MemoryLimit limit, std::size_t bytes) { return {limit, bytes, true}; }
    // "--as 64 MiB", "400 MiB of data to spare".
    std::string describe() const;
};

// What the process maps now (VmSize) or holds as data (VmData), in bytes.
std::size_t processHolds(MemoryLimit limit);
// Sets the limit in this process; false when the system would not.
bool applyLimit(const LimitSetting& setting);

// How a child ended.
struct ChildEnd {
    bool inTime = false;  // false: still running at the deadline, then killed
    int status = 0;       // the wait status, when it ended in time
    long peakKiB = 0;     // the most it held in memory at once (wait4's ru_maxrss)

    bool exited(int code) const;
    bool signalled() const;
    // "exit 0", "signal 6 (Aborted)", "still running after 120 s, killed", with the peak.
    std::string describe() const;
};

// Waits for every child until `deadline` from now, kills those still running then and reaps them.
std::vector<ChildEnd> waitForAll(const std::vector<pid_t>& children, std::chrono::seconds deadline);

// Runs `work` in a forked child, with the limit set first when one is given, and gives how the
// child ended with what `work` returned (nothing when it did not return). An exception escaping
// `work` ends the child with status 2 and its description as the report. The child leaves through
// _exit only, so nothing of the test machinery runs twice.
struct WorkEnd {
    ChildEnd end;
    std::string report;
};
WorkEnd runInChild(const std::optional<LimitSetting>& setting, const std::function<std::string()>& work,
                   std::chrono::seconds deadline);

// A program started under a limit, with the given variables only, standard input from a file
// (empty when none), standard output and error into files.
struct ProgramStart {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> variables;
    std::optional<LimitSetting> setting;
    std::filesystem::path input;
    std::filesystem::path output;
    std::filesystem::path errors;
};
// The child's process id; -1 when it could not be forked.
pid_t startProgram(const ProgramStart& start);
// This process's variables, as a program start takes them.
std::map<std::string, std::string> currentVariables();

}  // namespace lirvex::test
