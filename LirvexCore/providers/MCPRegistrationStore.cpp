/*
 * Reads, previews and edits the system's own MCP server entry in one client's configuration file,
 * opening a fresh editor for every call and reading the file before it is used. entry() builds the
 * one ConfigEntry that probe, unreadableReason, preview, upsert, remove, isInstalled and status
 * all hand to that editor, while servers() and server() look up the surrounding container or
 * another name instead. A file the filesystem reports as absent returns early from probe, servers
 * and server before any editor opens. Otherwise editor exceptions reach the caller, except in
 * probe, which turns them into Unknown, and unreadableReason, which turns ConfigEditorError into a
 * sentence.
 */
#include "LirvexCore/providers/MCPRegistrationStore.h"

#include "LirvexCore/providers/ConfigFileBuffer.h"
#include "LirvexCore/providers/JSONCConfigEditor.h"
#include "LirvexCore/providers/JSONConfigEditor.h"
#include "LirvexCore/providers/TOMLConfigEditor.h"
#include "LirvexCore/providers/YAMLConfigEditor.h"

#include <algorithm>
#include <string_view>

namespace lirvex {

namespace {

// The four-iterator std::equal compares lengths too, so {"a"} against {"a","b"} is unequal; each
// pair of elements goes through configTextEqual rather than plain string equality.
bool textsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) { return configTextEqual(x, y); });
}

}  // namespace

bool operator==(const MCPRegistrationStore::Server& a, const MCPRegistrationStore::Server& b) {
    return configTextEqual(a.name, b.name) && configTextEqual(a.command, b.command) && textsEqual(a.args, b.args);
}

// Only command and args are compared; a registered probe carries no name.
bool operator==(const MCPRegistrationStore::Probe::Registered& a, const MCPRegistrationStore::Probe::Registered& b) {
    return configTextEqual(a.command, b.command) && textsEqual(a.args, b.args);
}

bool operator==(const MCPRegistrationStore::Preview& a, const MCPRegistrationStore::Preview& b) {
    return configTextEqual(a.before, b.before) && configTextEqual(a.after, b.after);
}

// Arguments keep their order as string elements. Example: name "x", command "/bin/y", args {"mcp"}
// gives key "x" under the location's key path with value {"command":"/bin/y","args":["mcp"]}.
ConfigEntry MCPRegistrationStore::entry() const {
    ConfigValue::Array args;
    args.reserve(server_.args.size());
    for (const auto& argument : server_.args) args.emplace_back(argument);
    return ConfigEntry{location_.keyPath, server_.name,
                       ConfigValue{{"command", server_.command}, {"args", ConfigValue::array(std::move(args))}}, std::nullopt};
}

// The editor type follows the location's format, not the file's extension.
std::unique_ptr<ConfigEditor> MCPRegistrationStore::openEditor() const {
    std::unique_ptr<ConfigEditor> editor;
    switch (location_.format) {
        case ConfigLocation::Format::json: editor = std::make_unique<JSONConfigEditor>(fileURL_); break;
        case ConfigLocation::Format::jsonc: editor = std::make_unique<JSONCConfigEditor>(fileURL_); break;
        case ConfigLocation::Format::toml: editor = std::make_unique<TOMLConfigEditor>(fileURL_); break;
        case ConfigLocation::Format::yaml: editor = std::make_unique<YAMLConfigEditor>(fileURL_); break;
    }
    // Reading happens here, so every caller gets an editor already holding the file's text, and a
    // read failure is thrown from this call.
    editor->read();
    return editor;
}

MCPRegistrationStore::Probe MCPRegistrationStore::probe() const {
    std::error_code error;
    // Missing only when the existence check itself succeeded; if it reported an error, the read
    // below decides instead.
    if (!std::filesystem::exists(fileURL_, error) && !error) return Probe::Missing{};
    std::optional<ConfigValue> value;
    // Any std::exception from opening, reading or looking up the entry becomes Unknown.
    try {
        value = openEditor()->value(entry());
    } catch (const std::exception&) {
        return Probe::Unknown{};
    }
    // The file exists but holds no entry under the server's name.
    if (!value) return Probe::Missing{};
    const ConfigValue* command = (*value)["command"];
    // Without a string command the entry cannot be described, so it is Unknown rather than
    // Registered.
    if (!command || !command->stringValue()) return Probe::Unknown{};
    Probe::Registered registered{*command->stringValue(), {}};
    const ConfigValue* args = (*value)["args"];
    // Absent or non-array args leave the list empty; non-string elements are skipped, so ["a", 1,
    // "b"] yields {"a","b"}.
    if (const auto* elements = args ? args->arrayValue() : nullptr) {
        for (const auto& element : *elements) {
            if (auto text = element.stringValue()) registered.args.push_back(std::move(*text));
        }
    }
    return registered;
}

std::optional<ConfigValue> MCPRegistrationStore::servers() const {
    std::error_code error;
    if (!std::filesystem::exists(fileURL_, error) && !error) return std::nullopt;
    // With no key path there is no container key to look up.
    if (location_.keyPath.empty()) return std::nullopt;
    // The last key-path component becomes the key and the rest its parent path: {"mcpServers"}
    // looks up the top-level mcpServers member. The empty object passed along only fills the
    // entry's value slot.
    auto path = location_.keyPath;
    auto key = std::move(path.back());
    path.pop_back();
    return openEditor()->value(ConfigEntry{std::move(path), std::move(key), ConfigValue::object(), std::nullopt});
}

std::optional<ConfigValue> MCPRegistrationStore::server(const std::string& name) const {
    std::error_code error;
    if (!std::filesystem::exists(fileURL_, error) && !error) return std::nullopt;
    return openEditor()->value(ConfigEntry{location_.keyPath, name, ConfigValue::object(), std::nullopt});
}

// Only ConfigEditorError is caught here; any other exception leaves this method.
std::optional<std::string> MCPRegistrationStore::unreadableReason() const {
    try {
        openEditor()->value(entry());
    } catch (const ConfigEditorError& error) {
        std::string_view reason = error.reason();
        // A system read failure keeps the buffer's own reason with its prefix stripped and
        // reworded as 读不了.
        if (error.kind() == ConfigEditorError::Kind::unreadable && reason.starts_with(ConfigFileBuffer::cannotReadPrefix)) {
            reason.remove_prefix(ConfigFileBuffer::cannotReadPrefix.size());
            return "读不了 " + fileURL_.string() + "：" + std::string(reason);
        }
        // The editors word some faults to follow the file's path ("的 mcpServers 不是对象"); here
        // the reason stands on its own.
        constexpr std::string_view following = "的 ";
        // Every other editor error, unreadable ones without that prefix included, becomes 读不懂.
        if (reason.starts_with(following)) reason.remove_prefix(following.size());
        return "读不懂 " + fileURL_.string() + "：" + std::string(reason);
    }
    return std::nullopt;
}

// The upsert works on the in-memory text only and its result is ignored; when the entry is already
// current, after equals before and changed() is false.
MCPRegistrationStore::Preview MCPRegistrationStore::preview() const {
    auto editor = openEditor();
    Preview preview{editor->text(), {}};
    editor->upsert(entry());
    preview.after = editor->text();
    return preview;
}

bool MCPRegistrationStore::upsert() const {
    auto editor = openEditor();
    // && short-circuits, so the file is written only when upsert reported a change.
    return editor->upsert(entry()) && editor->write();
}

bool MCPRegistrationStore::remove() const {
    auto editor = openEditor();
    // Same order as upsert: nothing is written when remove found no entry.
    return editor->remove(entry()) && editor->write();
}

bool MCPRegistrationStore::isInstalled() const { return openEditor()->owns(entry()); }

MCPRegistrationStore::Status MCPRegistrationStore::status() const {
    const auto value = openEditor()->value(entry());
    if (!value) return Status::absent;
    // The value read is compared with the value entry() would write: equal means upToDate,
    // anything else stale.
    return *value == entry().value ? Status::upToDate : Status::stale;
}

}  // namespace lirvex
