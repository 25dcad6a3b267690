// Reading a revision (identity with the SHA-256 of the bytes, status checks and the extended
// attributes' digest) of a 100 MB file, with and without keeping its bytes, against reading the
// same file in 64 KiB chunks and hashing it with SHA-256 in this process (what `sha256sum` does,
// without a process start on either side), all from the page cache. The "x_read_sha256" counter
// is the ratio ours ÷ baseline (the best of three baseline runs).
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

// Reads the file in 64 KiB chunks and hashes it, in seconds.
double readAndHashSeconds(const fs::path& file) {
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    lirvex::SHA256 hasher;
    std::string chunk(64 * 1024, '\0');
    for (;;) {
        ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got <= 0) break;
        hasher.update(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    benchmark::DoNotOptimize(hasher.finalize());
    return secondsSince(start);
}

double baselineSeconds(const fs::path& file) {
    double best = 0;
    for (int i = 0; i < 3; ++i) {
        double seconds = readAndHashSeconds(file);
        if (seconds > 0) best = best == 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

// Times `read` (which returns the identity it read) on the big file against the baseline.
template <class Read>
void measureReads(benchmark::State& state, Read read) {
    const fs::path& file = bigFile().path();
    read(file);  // warms the page cache
    const double baseline = baselineSeconds(file);
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto identity = read(file);
        total += secondsSince(start);
        benchmark::DoNotOptimize(identity.byteDigest);
    }
    state.SetBytesProcessed(state.iterations() * 100 * 1000 * 1000);
    if (baseline > 0) state.counters["x_read_sha256"] = total / static_cast<double>(state.iterations()) / baseline;
}

// The bytes are kept, as a document load needs them.
void BM_ReadRevision100MB(benchmark::State& state) {
    measureReads(state, [](const fs::path& file) { return lirvex::VerifiedAtomicFileWriter::readRevision(file).identity; });
}
BENCHMARK(BM_ReadRevision100MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Only the identity, hashed in fixed-size chunks.
void BM_ReadRevisionIdentity100MB(benchmark::State& state) {
    measureReads(state, [](const fs::path& file) { return lirvex::VerifiedAtomicFileWriter::readRevisionIdentity(file); });
}
BENCHMARK(BM_ReadRevisionIdentity100MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
