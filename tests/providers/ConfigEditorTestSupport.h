#pragma once

#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace lirvex::test {

// The server entry the registration store writes, used across the editor tests.
inline ConfigEntry serverEntry(std::vector<std::string> path = {"mcpServers"}, std::string key = "lirvex") {
    return ConfigEntry{std::move(path), std::move(key),
                       ConfigValue{{"command", "/usr/local/bin/lirvex"},
                                   {"args", ConfigValue::array({"mcp", "--provider", "claude"})}},
                       std::nullopt};
}

// A file's identity and modification time, to show that nothing was written.
struct FileStamp {
    ino_t inode = 0;
    timespec modified{};

    static FileStamp of(const std::filesystem::path& file) {
        struct stat info {};
        EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
        return {info.st_ino, info.st_mtim};
    }
    friend bool operator==(const FileStamp& a, const FileStamp& b) {
        return a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
    }
};

inline std::string readFixture(const std::string& relative) {
    return TempDir::read(std::filesystem::path(LIRVEX_TEST_DATA_DIR) / relative);
}

inline bool fixtureExists(const std::string& relative) {
    return std::filesystem::exists(std::filesystem::path(LIRVEX_TEST_DATA_DIR) / relative);
}

// Runs `body` and returns the ConfigEditorError it throws, or none.
template <class Body>
std::optional<ConfigEditorError> editorError(Body&& body) {
    try {
        body();
    } catch (const ConfigEditorError& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace lirvex::test
