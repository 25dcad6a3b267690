#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace lirvex {

// The person's own data (annotations, the collaboration ledger, kept copies) lies in folders and
// files that only the person can read: folders 0700 and files 0600 when this process makes them,
// whatever the umask. What exists already keeps its permissions.
namespace PrivateFolders {

// Makes the missing folders of `path`, each 0700; `error` is set when one cannot be made or a
// component is not a folder.
void createDirectories(const std::filesystem::path& path, std::error_code& error);

// Makes an empty file 0600 at `path` when nothing is there (a symbolic link is never followed);
// a file that exists is left alone. SQLite gives a database's side files the mode of the
// database, so a database file made here first keeps its log and shared memory private too.
void createFile(const std::string& path);

}  // namespace PrivateFolders
}  // namespace lirvex
