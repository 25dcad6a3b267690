#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// A user-defaults suite: one JSON object in the file <configuration folder>/lirvex/<suite>.json.
// Every read takes the file afresh, so a value another process wrote shows on the next read;
// every write replaces the file atomically, holding a lock on its folder so that two processes
// writing different keys keep both. A missing file or key reads as absent, and so does every
// key of a file that cannot be read (logged). Without a
// configuration folder the suite lives in this process's memory only.
class UserDefaults {
public:
    explicit UserDefaults(std::string suiteName);
    // A suite kept in the given file.
    UserDefaults(std::string suiteName, std::filesystem::path file);

    const std::string& suiteName() const { return suiteName_; }
    const std::optional<std::filesystem::path>& file() const { return file_; }

    std::optional<nlohmann::json> object(std::string_view key) const;
    // The value read as a truth value: booleans as they are, numbers when not zero, texts that
    // start with Y, T or a digit 1 to 9 (after blanks, a sign and zeros), anything else false;
    // none when the key has no value.
    std::optional<bool> boolean(std::string_view key) const;

    // How long a write waits for another process to let go of the folder.
    static constexpr std::chrono::milliseconds lockWait{5000};

    // False (and logged) when the file could not be written, exists but cannot be read (a named
    // pipe, a folder, no permission, more than FileIO::configurationFileBudget bytes), or another
    // process held the folder for all of `lockWait` (one stopped midway): the file is then unchanged. A file that reads but holds no JSON object is first kept beside
    // itself as "<name>.unreadable-<UTC time>" (logged), and the write starts from nothing.
    bool set(std::string_view key, const nlohmann::json& value);
    bool setBoolean(std::string_view key, bool value);
    bool removeObject(std::string_view key);

private:
    nlohmann::json read() const;
    bool update(std::string_view key, const nlohmann::json* value);

    std::string suiteName_;
    std::optional<std::filesystem::path> file_;
};

}  // namespace lirvex
