#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace lirvex::test {

// What the `sqlite3` shell prints (standard output and error) for a query on the database: the
// judge the tests hold the stores' files to.
inline std::string sqliteShellQuery(const std::filesystem::path& database, const std::string& query) {
    const std::string command = "sqlite3 -batch '" + database.string() + "' \"" + query + "\" 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "<sqlite3 did not start>";
    std::string output;
    char chunk[4096];
    while (std::size_t count = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, count);
    ::pclose(pipe);
    return output;
}

}  // namespace lirvex::test
