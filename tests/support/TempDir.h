#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lirvex::test {

// A fresh folder under the temporary folder, or under `parent`, removed with everything in it when
// the test ends.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Writes bytes to a file below the folder, making parent folders; returns its path.
    std::filesystem::path write(std::string_view name, std::string_view bytes) const;
    static std::string read(const std::filesystem::path& file);

private:
    std::filesystem::path path_;
};

}  // namespace lirvex::test
