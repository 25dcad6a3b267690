// Stand-in for libFuzzer's driver when the build has no clang: runs every seed of the given
// corpus folders, then a fixed number of deterministic mutations of each, so that the normal test
// run exercises the fuzz targets' invariants. LIRVEX_FUZZ_MUTATIONS sets the mutations per seed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string mutated(std::string input, std::mt19937& random) {
    static const std::string tokens = "{}[],:\"'\\/*#=.-_+ \t\r\n0123456789aefnrtux";
    const int steps = 1 + static_cast<int>(random() % 4);
    for (int step = 0; step < steps; ++step) {
        const std::size_t at = input.empty() ? 0 : random() % (input.size() + 1);
        switch (random() % 6) {
            case 0:
                if (!input.empty() && at < input.size()) input[at] = static_cast<char>(random() % 256);
                break;
            case 1: input.insert(at, 1, tokens[random() % tokens.size()]); break;
            case 2: input.erase(at, random() % 8); break;
            case 3:
                if (at < input.size()) input.insert(random() % (input.size() + 1), input.substr(at, random() % 16));
                break;
            case 4: input.resize(at); break;
            default:
                if (input.size() > 2) input[2 + random() % (input.size() - 2)] = tokens[random() % tokens.size()];
        }
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> seeds;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path path(argv[i]);
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) files.push_back(entry.path());
        } else {
            files.push_back(path);
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    const char* setting = std::getenv("LIRVEX_FUZZ_MUTATIONS");
    const long mutations = setting ? std::strtol(setting, nullptr, 10) : 300;
    std::mt19937 random(20240611);
    std::size_t runs = 0;
    for (const auto& seed : seeds) {
        run(seed);
        ++runs;
        std::string current = seed;
        for (long i = 0; i < mutations; ++i) {
            // Walk away from the seed for a while, then start again from it.
            current = mutated(i % 16 == 0 ? seed : current, random);
            run(current);
            ++runs;
        }
    }
    std::printf("replayed %zu inputs from %zu seeds\n", runs, seeds.size());
    return seeds.empty() ? 1 : 0;
}
