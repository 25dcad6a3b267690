#include "lirvex/install/JSONSettingsHookStore.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/platform/FileIO.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace lirvex {
namespace {

using json = nlohmann::json;
constexpr std::size_t maximumDepth = 512;

// Builds the document from the library's parse events as its own reader would, except that every
// number keeps the text it was written as (the file is written back whole, and 1.0, 1e5 or a
// 24-digit integer must not come back as 1, 100000 or a rounded float), and that a key given twice
// in one object is refused: the library would keep only the later value and the rewrite would drop
// the other.
class SettingsReader {
public:
    SettingsReader(const std::string& location, std::string_view bytes) : location_(location), bytes_(bytes) {}

    json document;

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    // Only a number written with a minus sign arrives here, so a zero was "-0"; any other integer
    // has exactly one spelling.
    bool number_integer(json::number_integer_t value) {
        return add(JSONWriter::verbatimNumber(value == 0 ? "-0" : std::to_string(value)));
    }
    bool number_unsigned(json::number_unsigned_t value) { return add(JSONWriter::verbatimNumber(std::to_string(value))); }
    bool number_float(json::number_float_t, const std::string& token) {
        // The library hands the text over with the decimal point of the C locale in force (it reads
        // the number with strtod); JSON has "." there.
        std::string text = token;
        std::replace_if(text.begin(), text.end(), [](char c) { return !isNumberByte(c); }, '.');
        return add(JSONWriter::verbatimNumber(text));
    }
    bool string(std::string& value) { return add(std::move(value)); }
    bool binary(json::binary_t&) { return false; }  // never produced from JSON text
    bool start_object(std::size_t) { return open(json::object()); }
    bool key(std::string& key) {
        if (open_.back()->contains(key)) throw HookStoreError(1, location_ + " 的 " + pathTo(key) + " 键重复，拒绝改写");
        keys_.back() = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string& token, const json::exception& error) {
        // JSON allows the number; the library cannot hold it, and would have to write it back.
        if (error.id == numberOverflow)
            throw HookStoreError(1, location_ + " 的数字 " + token + " 超出双精度浮点数的范围，拒绝改写");
        // `position` counts the bytes read, the offending one included.
        std::size_t offset = std::min(position == 0 ? 0 : position - 1, bytes_.size());
        auto before = bytes_.substr(0, offset);
        auto line = std::count(before.begin(), before.end(), '\n') + 1;
        auto lineStart = before.rfind('\n');
        auto column = offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
        throw HookStoreError(1, location_ + " 不是合法的 JSON（第 " + std::to_string(line) + " 行第 " +
                                    std::to_string(column) + " 列），拒绝改写");
    }

private:
    static constexpr int numberOverflow = 406;  // the library's error number

    static bool isNumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E'; }

    json* place(json value) {
        if (open_.empty()) {
            document = std::move(value);
            return &document;
        }
        auto& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        auto& member = parent[keys_.back()];
        member = std::move(value);
        return &member;
    }
    bool add(json value) {
        place(std::move(value));
        return true;
    }
    bool open(json container) {
        if (open_.size() >= maximumDepth) throw HookStoreError(2, location_ + " 的 JSON 嵌套超过 512 层，拒绝改写");
        open_.push_back(place(std::move(container)));
        keys_.emplace_back();
        return true;
    }
    bool close() {
        open_.pop_back();
        keys_.pop_back();
        return true;
    }
    // The key's place in the document, as a.b[2].c.
    std::string pathTo(const std::string& key) const {
        std::string path;
        for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
            if (open_[i]->is_array()) {
                path += "[" + std::to_string(open_[i]->size() - 1) + "]";
            } else {
                path += (path.empty() ? "" : ".") + keys_[i];
            }
        }
        return path + (path.empty() ? "" : ".") + key;
    }

    const std::string& location_;
    std::string_view bytes_;
    std::vector<json*> open_;         // the containers being read, outermost first
    std::vector<std::string> keys_;   // for each, the key of the member being read
};

// The owned hook objects of an event's groups, in file order.
std::vector<const json*> ownedHooks(const json& groups, const auto& isOwned) {
    std::vector<const json*> owned;
    for (const auto& group : groups) {
        for (const auto& hook : group["hooks"]) {
            if (isOwned(hook)) owned.push_back(&hook);
        }
    }
    return owned;
}

// The groups with the owned hook objects dropped; a group left with none goes entirely.
json withoutOwned(const json& groups, const auto& isOwned) {
    json remaining = json::array();
    for (const auto& group : groups) {
        json kept = json::array();
        for (const auto& hook : group["hooks"]) {
            if (!isOwned(hook)) kept.push_back(hook);
        }
        if (kept.empty()) continue;
        json copy = group;
        copy["hooks"] = std::move(kept);
        remaining.push_back(std::move(copy));
    }
    return remaining;
}

size_t hookCount(const json& groups) {
    size_t count = 0;
    for (const auto& group : groups) count += group["hooks"].size();
    return count;
}

}  // namespace

json JSONSettingsHookStore::readSettings() const {
    auto bytes = FileIO::readIfPresent(settingsURL_, {.budget = FileIO::configurationFileBudget});
    if (!bytes || bytes->empty()) return json::object();
    // The JSON reader takes a NUL byte for the end of the text and would hand back only what came
    // before it; JSON allows none anywhere, so such a file is refused instead of cut short.
    if (bytes->find('\0') != std::string::npos) throw HookStoreError(1, location() + " 含有 NUL 字节，拒绝改写");
    const auto path = location();
    SettingsReader reader(path, *bytes);
    json::sax_parse(*bytes, &reader);
    if (!reader.document.is_object()) throw HookStoreError(1, path + " 不是 JSON 对象，拒绝改写");
    return std::move(reader.document);
}

json JSONSettingsHookStore::hooksOf(const json& settings) const {
    auto hooks = settings.find("hooks");
    if (hooks == settings.end()) return json::object();
    if (!hooks->is_object()) throw HookStoreError(2, location() + " 的 hooks 不是对象，拒绝改写");
    return *hooks;
}

json JSONSettingsHookStore::groupsOf(const json& hooks, const std::string& event) const {
    auto member = hooks.find(event);
    if (member == hooks.end()) return json::array();
    auto isObject = [](const json& value) { return value.is_object(); };
    if (!member->is_array() || !std::all_of(member->begin(), member->end(), isObject))
        throw HookStoreError(2, location() + " 的 hooks." + event + " 不是对象数组，拒绝改写");
    for (const auto& group : *member) {
        auto inner = group.find("hooks");
        if (group.empty() || inner == group.end() || !inner->is_array() ||
            !std::all_of(inner->begin(), inner->end(), isObject))
            throw HookStoreError(2, location() + " 的 hooks." + event + " 条目不是包含 hooks 对象数组的对象，拒绝改写");
    }
    return *member;
}

bool JSONSettingsHookStore::isOwned(const json& hook) const {
    auto type = hook.find("type");
    auto command = hook.find("command");
    return type != hook.end() && type->is_string() && *type == "command" && command != hook.end() &&
           command->is_string() && hasOwnedSuffix(command->get_ref<const std::string&>(), ownedSuffixes_);
}

bool JSONSettingsHookStore::isCurrent(const json& hook) const {
    auto type = hook.find("type");
    auto command = hook.find("command");
    auto timeout = hook.find("timeout");
    return type != hook.end() && *type == "command" && command != hook.end() && *command == command_ &&
           timeout != hook.end() && JSONWriter::verbatimNumberText(*timeout) == std::to_string(timeoutSeconds_);
}

bool JSONSettingsHookStore::install() const {
    auto settings = readSettings();
    auto hooks = hooksOf(settings);
    auto owned = [this](const json& hook) { return isOwned(hook); };
    bool changed = false;
    for (const auto& event : events_) {
        auto groups = groupsOf(hooks, event);
        auto mine = ownedHooks(groups, owned);
        if (mine.size() == 1 && isCurrent(*mine.front())) continue;
        auto updated = withoutOwned(groups, owned);
        updated.push_back(json{{"hooks", json::array({json{
                                             {"type", "command"},
                                             {"command", command_},
                                             {"timeout", timeoutSeconds_},
                                         }})}});
        hooks[event] = std::move(updated);
        changed = true;
    }
    if (!changed) return false;
    settings["hooks"] = std::move(hooks);
    write(settings);
    return true;
}

bool JSONSettingsHookStore::remove() const {
    auto settings = readSettings();
    if (settings.empty() || !settings.contains("hooks")) return false;
    auto hooks = hooksOf(settings);
    auto owned = [this](const json& hook) { return isOwned(hook); };
    bool changed = false;
    for (const auto& event : events_) {
        auto groups = groupsOf(hooks, event);
        if (groups.empty()) continue;
        auto remaining = withoutOwned(groups, owned);
        if (remaining.size() == groups.size() && hookCount(remaining) == hookCount(groups)) continue;
        if (remaining.empty()) {
            hooks.erase(event);
        } else {
            hooks[event] = std::move(remaining);
        }
        changed = true;
    }
    if (!changed) return false;
    if (hooks.empty()) {
        settings.erase("hooks");
    } else {
        settings["hooks"] = std::move(hooks);
    }
    write(settings);
    return true;
}

bool JSONSettingsHookStore::hasOwnedEntries() const {
    auto hooks = hooksOf(readSettings());
    auto owned = [this](const json& hook) { return isOwned(hook); };
    for (const auto& event : events_) {
        if (!ownedHooks(groupsOf(hooks, event), owned).empty()) return true;
    }
    return false;
}

MCPRegistrationStore::Status JSONSettingsHookStore::status() const {
    auto hooks = hooksOf(readSettings());
    auto owned = [this](const json& hook) { return isOwned(hook); };
    bool allCurrent = true;
    bool anyOwned = false;
    for (const auto& event : events_) {
        auto groups = groupsOf(hooks, event);
        auto mine = ownedHooks(groups, owned);
        anyOwned = anyOwned || !mine.empty();
        allCurrent = allCurrent && mine.size() == 1 && isCurrent(*mine.front());
    }
    if (allCurrent) return MCPRegistrationStore::Status::upToDate;
    return anyOwned ? MCPRegistrationStore::Status::stale : MCPRegistrationStore::Status::absent;
}

void JSONSettingsHookStore::write(const json& settings) const {
    auto bytes = JSONWriter::pretty(settings);
    std::filesystem::create_directories(settingsURL_.parent_path().empty() ? "." : settingsURL_.parent_path());
    FileIO::replace(settingsURL_, bytes);
}

}  // namespace lirvex
