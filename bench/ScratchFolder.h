#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace lirvex::bench {

// A folder of this benchmark process under the temporary folder, removed with everything in it
// when the process ends, so no run leaves files behind.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix)
        : path_(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {}
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace lirvex::bench
