/*
 * Shared helpers for the install tests: fixture lookup under the test data folder, a golden-file
 * runner that drives one hook store per case, an outside check that runs a Python script over
 * before/after file pairs, and a file's modification time in nanoseconds. expectGoldenFiles
 * gathers its pairs while running the cases and hands them all to foreignValueFailures at the end,
 * so the outside check runs once per test.
 */
#include "tests/lirvex-install/InstallTestSupport.h"

#include "LirvexCore/platform/ChildProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lirvex::test {

std::filesystem::path fixturePath(const std::string& name) { return std::filesystem::path(LIRVEX_TEST_DATA_DIR) / name; }

std::string fixture(const std::string& name) { return TempDir::read(fixturePath(name)); }

std::optional<std::string> foreignValueFailures(const std::string& format, const std::vector<std::string>& suffixes,
                                                const std::vector<std::pair<std::string, std::string>>& pairs) {
    const char* python = "/usr/bin/python3";
    // When no executable python3 is found the result is nullopt rather than a failure, so callers
    // can skip the outside check.
    if (::access(python, X_OK) != 0) return std::nullopt;
    std::string joined;
    // The suffixes travel as one comma-joined argument, e.g. {" a", " b"} becomes " a, b"; each
    // pair then adds two more arguments.
    for (const auto& suffix : suffixes) joined += (joined.empty() ? "" : ",") + suffix;
    std::vector<std::string> arguments{python, fixturePath("foreign_values.py").string(), format, joined};
    for (const auto& [before, after] : pairs) {
        arguments.push_back(before);
        arguments.push_back(after);
    }
    auto outcome = ChildProcess::run({.arguments = arguments, .environmentOverrides = {},
                                      .output = ChildProcess::Output::capture, .timeLimit = std::chrono::seconds(60)});
    if (!outcome.started()) return "python3 did not start";
    // Exit status 0 gives an empty string, which callers compare with "" to mean no failures.
    if (outcome.status == 0) return std::string();
    return outcome.output + outcome.error;
}

void expectGoldenFiles(const std::string& format, const std::string& fileName, const std::vector<std::string>& suffixes,
                       const std::vector<GoldenCase>& cases, const HookStoreFactory& makeStore) {
    using Status = MCPRegistrationStore::Status;
    auto fixtureName = [&](const std::string& name) { return format + "/" + name; };
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> judged;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own caseN/client/ folder, so no file carries over between cases. With
        // no input that folder is never created, so the store has to create it.
        auto folder = "case" + std::to_string(index++) + "/client/";
        auto file = dir / (folder + fileName);
        if (c.input) dir.write(folder + fileName, c.input->empty() ? "" : fixture(fixtureName(*c.input)));
        auto store = makeStore(file, c.entryCommand);
        EXPECT_EQ(store->status(), c.before);
        bool installing = c.operation == HookOperation::install;
        EXPECT_EQ(installing ? store->install() : store->remove(), c.changed);
        EXPECT_EQ(TempDir::read(file), fixture(fixtureName(c.output)));
        EXPECT_EQ(store->status(), installing ? Status::upToDate : Status::absent);
        EXPECT_EQ(store->hasOwnedEntries(), installing);
        // An absent or empty input is judged against "-", meaning there are no earlier values to
        // keep.
        judged.emplace_back(c.input && !c.input->empty() ? fixturePath(fixtureName(*c.input)).string() : "-",
                            file.string());
    }
    auto failures = foreignValueFailures(format, suffixes, judged);
    if (!failures) GTEST_SKIP() << "python3 is not installed; the outside check of the edited files did not run";
    EXPECT_EQ(*failures, "");
}

long long modificationTime(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return -1;
    // Seconds and nanoseconds fold into one count, e.g. 2 s and 5 ns give 2000000005.
    return static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

}  // namespace lirvex::test
