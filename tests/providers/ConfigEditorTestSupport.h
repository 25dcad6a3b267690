#pragma once

#include "LirvexCore/LirvexCore.h"
#include "tests/providers/ConfigValueJSON.h"
#include "tests/support/TempDir.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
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

// One golden edit: the fixture `input` (when there is one) is placed at `dir`/`relative`, `editor` (on
// that file) reads it and sets or removes `entry`. With an `output` fixture the written bytes must be
// exactly it and are returned; without one the edit must change nothing and leave the file's bytes,
// inode and time alone, and none is returned.
inline std::optional<std::string> goldenEdit(ConfigEditor& editor, const TempDir& dir, const std::string& relative,
                                             const std::string& input, const std::string& output,
                                             const ConfigEntry& entry, bool upsert) {
    const auto file = dir / relative;
    if (fixtureExists(input)) dir.write(relative, readFixture(input));
    editor.read();
    const bool changed = upsert ? editor.upsert(entry) : editor.remove(entry);
    if (!fixtureExists(output)) {
        const auto before = FileStamp::of(file);
        EXPECT_FALSE(changed);
        EXPECT_FALSE(editor.write());
        EXPECT_EQ(FileStamp::of(file), before);
        EXPECT_EQ(TempDir::read(file), readFixture(input));
        return std::nullopt;
    }
    EXPECT_TRUE(changed);
    EXPECT_TRUE(editor.write());
    std::string written = TempDir::read(file);
    EXPECT_EQ(written, readFixture(output));
    return written;
}

// Runs `body` and returns the ConfigEditorError it throws, or none.
template <class Body>
std::optional<ConfigEditorError> editorError(Body&& body) {
    return thrownBy<ConfigEditorError>(std::forward<Body>(body));
}

// Reads a text with an independent parser, Debian's Python with `module` ("tomllib" or "yaml"),
// and gives its JSON form; none when that Python or module is not there (the caller skips).
// Throws std::runtime_error with Python's message when the text does not parse.
inline std::optional<nlohmann::json> independentParse(const std::string& module, const std::string& text) {
    const std::string load = module == "yaml" ? "yaml.safe_load(open(sys.argv[1], encoding='utf-8'))"
                                              : "tomllib.load(open(sys.argv[1], 'rb'))";
    static std::map<std::string, bool> available;
    if (!available.count(module)) {
        available[module] = std::system(("/usr/bin/python3 -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0;
    }
    if (!available[module]) return std::nullopt;
    TempDir dir;
    const auto file = dir.write("text", text);
    const std::string command = "/usr/bin/python3 -c \"import sys, json, " + module + "; print(json.dumps(" + load +
                                "))\" '" + file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run /usr/bin/python3");
    std::string output;
    char chunk[4096];
    while (std::size_t count = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, count);
    if (::pclose(pipe) != 0) throw std::runtime_error(module + " refused the text: " + output + "\n" + text);
    return nlohmann::json::parse(output);
}

}  // namespace lirvex::test
