#pragma once

// Shared by the table, notebook, text and diff tests: UTF-16 texts, a predicate that never
// cancels, and running an outside judge (/usr/bin/python3) on a file.

#include "LirvexCore/LirvexCore.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace lirvex::test {

inline std::u16string utf16(std::string_view utf8) { return Unicode::toUTF16(utf8); }

inline bool neverCancelled() { return false; }

inline std::string fileContents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Runs /usr/bin/python3 with `arguments`, its standard output sent to `output`; nothing when the
// interpreter is missing or the script fails.
inline std::optional<std::string> runPython(const std::vector<std::string>& arguments, const std::filesystem::path& output) {
    if (::access("/usr/bin/python3", X_OK) != 0) return std::nullopt;
    std::vector<std::string> all{"/usr/bin/python3"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return fileContents(output);
}

}  // namespace lirvex::test
