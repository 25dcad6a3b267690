#include "lirvex/install/JSONSettingsHookStore.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/platform/FileIO.h"

#include <nlohmann/json.hpp>

namespace lirvex {
namespace {

using json = nlohmann::json;
constexpr int maximumDepth = 512;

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
    bool tooDeep = false;
    auto settings = json::parse(*bytes, [&](int depth, json::parse_event_t, json&) {
        if (depth > maximumDepth) tooDeep = true;
        return !tooDeep;
    });
    if (tooDeep) throw HookStoreError(2, location() + " 的 JSON 嵌套超过 512 层，拒绝改写");
    if (!settings.is_object()) throw HookStoreError(1, location() + " 不是 JSON 对象，拒绝改写");
    return settings;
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
           timeout != hook.end() && timeout->is_number_integer() && *timeout == timeoutSeconds_;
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
