#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace lirvex {

// A file handed to another program: written in a folder of its own (mode 0700) under the
// temporary folder, created exclusively without following links and readable by its owner only
// (0600). The file and its folder are removed when the object goes, whatever happened.
class PrivateTemporaryFile {
public:
    // The file, or the description of why it could not be written (nothing is left behind).
    static std::variant<PrivateTemporaryFile, std::string> create(const std::filesystem::path& parent,
                                                                  std::string_view folderPrefix,
                                                                  std::string_view fileName, std::string_view bytes);

    PrivateTemporaryFile(PrivateTemporaryFile&& other) noexcept;
    PrivateTemporaryFile& operator=(PrivateTemporaryFile&& other) noexcept;
    PrivateTemporaryFile(const PrivateTemporaryFile&) = delete;
    PrivateTemporaryFile& operator=(const PrivateTemporaryFile&) = delete;
    ~PrivateTemporaryFile() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    // Removes the file and its folder, ignoring errors; later calls do nothing.
    void remove();

private:
    PrivateTemporaryFile(std::filesystem::path folder, std::filesystem::path path)
        : folder_(std::move(folder)), path_(std::move(path)) {}

    std::filesystem::path folder_;
    std::filesystem::path path_;
};

}  // namespace lirvex
