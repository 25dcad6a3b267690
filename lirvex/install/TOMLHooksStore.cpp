/*
 * Keeps the program's hook blocks in a TOML configuration file in step with a list of events.
 * Every public call reads the file afresh through TOMLConfigEditor. ownedBlocks then collects the
 * sentinel-marked blocks and throws HookStoreError code 2 when one is unreadable, runs a command
 * without an owned suffix, or has members beyond event, command and timeout. install and remove
 * edit those blocks and write through writeVerified. That step snapshots the bytes, writes,
 * consults the optional validator, and on a complaint restores the snapshot or unlinks the created
 * file, then throws code 3.
 */
#include "lirvex/install/TOMLHooksStore.h"

#include "lirvex/install/CreatedFiles.h"

#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/FileOperations.h"
#include "LirvexCore/providers/TOMLConfigEditor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lirvex {
namespace {

// The marker the editor finds owned blocks by; blocks written under another marker are not found
// by ownedBlocks.
constexpr const char* sentinel = "lirvex:hook";

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Member by member in order: the block must read exactly as the store renders it.
bool sameMembersInOrder(const ConfigValue& a, const ConfigValue& b) {
    const auto* left = a.members();
    const auto* right = b.members();
    // A non-object on either side, or a different member count, is never current.
    if (!left || !right || left->size() != right->size()) return false;
    for (size_t i = 0; i < left->size(); ++i) {
        // Compares key and value position by position, so the same members in another order fail
        // here even where ConfigValue equality accepts them.
        if ((*left)[i].key != (*right)[i].key || !((*left)[i].value == (*right)[i].value)) return false;
    }
    return true;
}

// Puts the bytes read before a write back; the reason when that fails.
std::optional<std::string> rollBack(const std::filesystem::path& file, const std::optional<std::string>& backup) {
    // A backup means the file existed before the write, so its whole earlier content goes back.
    if (backup) {
        try {
            FileIO::replace(file, *backup);
            return std::nullopt;
        } catch (const std::exception& error) {
            return error.what();
        }
    }
    // The file the write made goes; a link of the person's that led the write there stays.
    const auto made = CreatedFiles::reachedFile(file);
    // ENOENT counts as success: the file is already gone, so nothing is left to undo.
    if (::unlink(made.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return made.string() + "：" + FileOperations::errorDescription(errno);
}

}  // namespace

// An array-of-tables entry under "hooks", keyed by event and marked with the sentinel. Its member
// order is exactly what isCurrent demands of a block.
ConfigEntry TOMLHooksStore::entry(const std::string& event) const {
    return ConfigEntry{{"hooks"},
                       event,
                       ConfigValue{{"event", event}, {"command", command_}, {"timeout", timeoutSeconds_}},
                       sentinel};
}

std::vector<TOMLHooksStore::OwnedBlock> TOMLHooksStore::ownedBlocks(const TOMLConfigEditor& editor) const {
    std::vector<OwnedBlock> blocks;
    // Each sentinel key under "hooks" names an event; the block is read back through entry(event)
    // for that same event.
    for (const auto& event : editor.sentinelKeys({"hooks"}, sentinel)) {
        auto value = editor.value(entry(event));
        if (!value) throw HookStoreError(2, location() + " 的 Lirvex 标记段 " + event + " 读不出来，拒绝改写");
        const ConfigValue* command = (*value)[std::string_view("command")];
        auto text = command ? command->stringValue() : std::nullopt;
        // A missing command, a non-string command and a foreign suffix all refuse. A block marked
        // as the program's but running something else is therefore never rewritten or removed.
        if (!text || !hasOwnedSuffix(*text, ownedSuffixes_))
            throw HookStoreError(2, location() + " 的 Lirvex 标记段里的命令不是 Lirvex 的，拒绝改写");
        const auto* members = value->members();
        bool knownMembers = members && std::all_of(members->begin(), members->end(), [](const ConfigMember& member) {
                                return member.key == "event" || member.key == "command" || member.key == "timeout";
                            });
        if (!knownMembers)
            throw HookStoreError(2, location() + " 的 Lirvex 标记段形状不对（被手改过？），拒绝改写");
        blocks.push_back({event, std::move(*value)});
    }
    return blocks;
}

bool TOMLHooksStore::isCurrent(const OwnedBlock& block) const {
    return sameMembersInOrder(block.value, entry(block.event).value);
}

bool TOMLHooksStore::install() const {
    TOMLConfigEditor editor(configURL_);
    editor.read();
    auto blocks = ownedBlocks(editor);
    bool changed = false;
    for (const auto& block : blocks) {
        // Blocks for events no longer wanted are removed first. The call comes before "|| changed"
        // so it runs even after changed is already true.
        if (!contains(events_, block.event)) changed = editor.remove(entry(block.event)) || changed;
    }
    for (const auto& event : events_) {
        // The editor counts a block with our members in another order as equal and would leave
        // it as it is; a different value spliced in first makes it write the block in place, in
        // the order it must read.
        auto existing = std::find_if(blocks.begin(), blocks.end(), [&](const OwnedBlock& b) { return b.event == event; });
        // Fires when the block equals the wanted value except for order. For example, a file
        // holding timeout, event, command fails isCurrent but compares equal. An empty object is
        // spliced in first so the following upsert rewrites the block as event, command, timeout.
        if (existing != blocks.end() && !isCurrent(*existing) && existing->value == entry(event).value) {
            auto placeholder = entry(event);
            placeholder.value = ConfigValue::object();
            editor.upsert(placeholder);
        }
        changed = editor.upsert(entry(event)) || changed;
    }
    // Writes only when something changed, so a current file keeps its bytes and the validator is
    // not run.
    if (changed) writeVerified(editor);
    return changed;
}

bool TOMLHooksStore::remove() const {
    TOMLConfigEditor editor(configURL_);
    editor.read();
    auto blocks = ownedBlocks(editor);
    // With no owned blocks the file is left unwritten.
    if (blocks.empty()) return false;
    for (const auto& block : blocks) editor.remove(entry(block.event));
    writeVerified(editor);
    return true;
}

bool TOMLHooksStore::hasOwnedEntries() const {
    TOMLConfigEditor editor(configURL_);
    editor.read();
    return !ownedBlocks(editor).empty();
}

MCPRegistrationStore::Status TOMLHooksStore::status() const {
    TOMLConfigEditor editor(configURL_);
    editor.read();
    auto blocks = ownedBlocks(editor);
    // Absent only when no owned block exists at all; any owned block makes the result stale or up
    // to date.
    if (blocks.empty()) return MCPRegistrationStore::Status::absent;
    for (const auto& event : events_) {
        bool current = std::any_of(blocks.begin(), blocks.end(),
                                   [&](const OwnedBlock& block) { return block.event == event && isCurrent(block); });
        if (!current) return MCPRegistrationStore::Status::stale;
    }
    // Every wanted event must have a current block, and extra owned blocks also make it stale. For
    // example, events {a,b} with current blocks a, b and c give 3 ≠ 2, so stale.
    return blocks.size() == events_.size() ? MCPRegistrationStore::Status::upToDate
                                           : MCPRegistrationStore::Status::stale;
}

void TOMLHooksStore::writeVerified(TOMLConfigEditor& editor) const {
    // The snapshot is taken before the write and bounded by the configuration budget. When the
    // file is absent there is none, and rollBack then unlinks instead of restoring.
    auto backup = FileIO::readIfPresent(configURL_, {.budget = FileIO::configurationFileBudget});
    editor.write();
    // Without a validator the write stands unchecked.
    if (!validator_) return;
    auto complaint = validator_(configURL_);
    if (!complaint) return;
    // If rolling back also fails, the new content stays on disk, and the error carries both the
    // rollback reason and the complaint.
    if (auto failure = rollBack(configURL_, backup)) {
        throw HookStoreError(3, location() + " 写入后校验失败，回滚也失败（" + *failure + "），文件停在新写入的内容：" +
                                    *complaint);
    }
    throw HookStoreError(3, location() + " 写入后校验失败，已回滚：" + *complaint);
}

}  // namespace lirvex
