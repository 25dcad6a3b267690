#pragma once

#include "LirvexCore/providers/ConfigValue.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lirvex {

// One entry the system owns in a person's configuration file: `key` with `value` inside the
// nested tables or objects named by `path` (outermost first; empty for the top level). A
// sentinel marks an entry by a comment beside it; only the TOML editor supports that.
struct ConfigEntry {
    std::vector<std::string> path;
    std::string key;
    ConfigValue value;
    std::optional<std::string> sentinel;

    ConfigEntry() = default;
    ConfigEntry(std::vector<std::string> path, std::string key, ConfigValue value,
                std::optional<std::string> sentinel = std::nullopt)
        : path(std::move(path)), key(std::move(key)), value(std::move(value)), sentinel(std::move(sentinel)) {}

    friend bool operator==(const ConfigEntry& a, const ConfigEntry& b);
};

// The one error every configuration editor throws. The person sees the file's path, a space, the
// reason and "，拒绝改写".
class ConfigEditorError : public std::runtime_error {
public:
    enum class Kind { unreadable, unrecognized, conflict, unsupported };

    ConfigEditorError(Kind kind, std::string location, std::string reason);

    Kind kind() const { return kind_; }
    const std::string& location() const { return location_; }
    const std::string& reason() const { return reason_; }
    std::string userMessage() const { return what(); }
    std::string errorDescription() const { return what(); }

    friend bool operator==(const ConfigEditorError& a, const ConfigEditorError& b) {
        return a.kind_ == b.kind_ && a.location_ == b.location_ && a.reason_ == b.reason_;
    }

private:
    Kind kind_;
    std::string location_;
    std::string reason_;
};

// What the four format editors share. Used in one order: construct on a file, read(), any number
// of queries and edits on the text in memory, then write() when an edit returned true. Every
// operation that fails throws ConfigEditorError, except write(), which passes on the file
// system's own error (std::system_error / std::filesystem::filesystem_error).
class ConfigEditor {
public:
    virtual ~ConfigEditor() = default;

    virtual const std::filesystem::path& fileURL() const = 0;
    virtual const std::string& text() const = 0;
    virtual void read() = 0;
    virtual bool owns(const ConfigEntry& entry) const = 0;
    virtual std::optional<ConfigValue> value(const ConfigEntry& entry) const = 0;
    // True when the text changed, false when the entry already held an equal value.
    virtual bool upsert(const ConfigEntry& entry) = 0;
    // True when the text changed, false when the entry was not there.
    virtual bool remove(const ConfigEntry& entry) = 0;
    // True when it wrote, false when the text equals what was loaded.
    virtual bool write() = 0;
};

}  // namespace lirvex
