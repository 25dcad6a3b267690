// Reading a revision (identity with the SHA-256 of the bytes, status checks and the extended
// attributes' digest) of a 100 MB file, against the `sha256sum` command on the same file, both
// from the page cache. The "vs_sha256sum" counter is the ratio: our time over sha256sum's (the
// best of three runs of the command, process start included).
#include "LirvexCore/LirvexCore.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace {

namespace fs = std::filesystem;

class BigFile {
public:
    BigFile() {
        std::string pattern = (lirvex::PlatformPaths::temporaryDirectory() / "lirvex-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        path_ = folder_ / "big.bin";
        std::string bytes(100 * 1000 * 1000, '\0');
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            std::uint64_t value = random();
            std::memcpy(bytes.data() + i, &value, 8);
        }
        std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~BigFile() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path folder_, path_;
};

const BigFile& bigFile() {
    static const BigFile file;
    return file;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One run of `sha256sum <file>` with its output discarded, in seconds.
double sha256sumSeconds(const fs::path& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "sha256sum", argument = file.string();
    char* argv[] = {program.data(), argument.data(), nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, "sha256sum", &actions, nullptr, argv, environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return 0;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const double seconds = secondsSince(start);
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : 0;
}

void BM_ReadRevision100MB(benchmark::State& state) {
    const fs::path& file = bigFile().path();
    lirvex::VerifiedAtomicFileWriter::readRevision(file);  // warms the page cache
    double baseline = 0;
    for (int i = 0; i < 3; ++i) {
        double seconds = sha256sumSeconds(file);
        if (seconds > 0) baseline = baseline == 0 ? seconds : std::min(baseline, seconds);
    }

    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto revision = lirvex::VerifiedAtomicFileWriter::readRevision(file);
        total += secondsSince(start);
        benchmark::DoNotOptimize(revision.identity.byteDigest);
    }
    state.SetBytesProcessed(state.iterations() * 100 * 1000 * 1000);
    if (baseline > 0) state.counters["vs_sha256sum"] = total / static_cast<double>(state.iterations()) / baseline;
}
BENCHMARK(BM_ReadRevision100MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
