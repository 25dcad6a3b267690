// Random YAML texts with an upsert or a removal: the line model, the value reader and the editor
// must never crash; a refused edit leaves the text alone; an accepted edit leaves a text that the
// editor reads again, holds what was written and, where the whole document could be read before,
// reads as that document with exactly the entry set (or removed, with emptied parents) and
// everything else in place.
//
// Input: byte 0 picks the operation and the path, byte 1 the key and value; the rest is the text.
// Links: lirvex_providers
#include "LirvexCore/providers/Providers.h"
#include "LirvexCore/providers/internal/YAMLTextEditor.h"
#include "fuzz/FuzzSupport.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using lirvex::fuzz::check;

using lirvex::ConfigEntry;
using lirvex::ConfigValue;
using lirvex::YAMLTextEditor;

ConfigValue pickValue(std::uint8_t choice) {
    switch (choice % 6) {
        case 0: return ConfigValue{{"command", "/usr/local/bin/lirvex"}, {"args", ConfigValue::array({"mcp", "--provider", "x"})}};
        case 1: return ConfigValue::array({"a,b", "it's \"q\"", ConfigValue::array({1, "[x]"}), ConfigValue{{"k: v", "yes"}}});
        case 2: return ConfigValue{{"e", ConfigValue::object()}, {"l", ConfigValue::array()}, {"n", nullptr}, {"f", -0.5}};
        case 3: return ConfigValue("tab\tand #hash: \x1b");
        case 4: return ConfigValue::array({ConfigValue::array({ConfigValue::array({1})})});  // refused when written
        default: return ConfigValue(std::numeric_limits<double>::quiet_NaN());
    }
}

// A deterministic description in which NaN equals NaN, so whole documents can be compared.
std::string describe(const ConfigValue& value) {
    switch (value.kind()) {
        case ConfigValue::Kind::string: return "s" + std::to_string(value.stringValue()->size()) + ":" + *value.stringValue();
        case ConfigValue::Kind::integer: return "i" + std::to_string(*value.integerValue());
        case ConfigValue::Kind::number: {
            char text[64];
            std::snprintf(text, sizeof text, "n%a", *value.numberValue());
            return text;
        }
        case ConfigValue::Kind::boolean: return *value.booleanValue() ? "T" : "F";
        case ConfigValue::Kind::null: return "~";
        case ConfigValue::Kind::array: {
            std::string text = "[";
            for (const auto& element : *value.arrayValue()) text += describe(element) + ",";
            return text + "]";
        }
        case ConfigValue::Kind::object: {
            std::string text = "{";
            for (const auto& member : *value.members()) text += describe(ConfigValue(member.key)) + "=" + describe(member.value) + ",";
            return text + "}";
        }
    }
    return {};
}

ConfigValue::Members* memberList(ConfigValue& value) {
    if (!value.members()) value = ConfigValue::object();
    return value.members();
}

ConfigValue* findMember(ConfigValue::Members& members, const std::string& key) {
    for (auto& member : members) {
        if (lirvex::configTextEqual(member.key, key)) return &member.value;
    }
    return nullptr;
}

// The document as the edit should leave it.
ConfigValue expected(ConfigValue document, const ConfigEntry& entry, bool upsert) {
    std::vector<ConfigValue*> chain{&document};
    for (const auto& component : entry.path) {
        auto* members = memberList(*chain.back());
        ConfigValue* next = findMember(*members, component);
        if (!next) {
            members->push_back({component, ConfigValue::object()});
            next = &members->back().value;
        }
        chain.push_back(next);
    }
    auto* members = memberList(*chain.back());
    if (upsert) {
        if (ConfigValue* existing = findMember(*members, entry.key)) {
            *existing = entry.value;
        } else {
            members->push_back({entry.key, entry.value});
        }
        return document;
    }
    std::erase_if(*members, [&](const lirvex::ConfigMember& member) { return lirvex::configTextEqual(member.key, entry.key); });
    for (std::size_t depth = entry.path.size(); depth >= 1 && chain[depth]->members()->empty(); --depth) {
        std::erase_if(*chain[depth - 1]->members(),
                      [&](const lirvex::ConfigMember& member) { return lirvex::configTextEqual(member.key, entry.path[depth - 1]); });
    }
    return document;
}

std::optional<ConfigValue> wholeDocument(const std::string& text) {
    try {
        YAMLTextEditor editor("/fuzz/config.yaml", text);
        const auto document = editor.scanDocument();
        ConfigValue root = editor.readBlock(document.bodyStart, document.bodyEnd, document.lines, 0);
        return root.kind() == ConfigValue::Kind::null ? ConfigValue::object() : root;
    } catch (const lirvex::ConfigEditorError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const std::vector<std::vector<std::string>> paths = {{}, {"mcpServers"}, {"a", "b c"}, {"mcpServers", "x"}};
    static const char* const keys[] = {"lirvex", "srv", "yes", "k: v"};
    ConfigEntry entry;
    const bool upsert = data[0] & 1;
    entry.path = paths[(data[0] >> 1) & 3];
    entry.key = keys[data[1] & 3];
    entry.value = pickValue(data[1] >> 2);
    const std::string text = lirvex::lossyUTF8(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));

    lirvex::YAMLConfigEditor editor("/fuzz/config.yaml");
    if (!lirvex::fuzz::applyEdit(editor, text, entry, upsert)) return 0;
    lirvex::fuzz::checkByteOrderMarkKept(text, editor.text());
    const std::string& output = editor.text();
    try {
        check(editor.owns(entry) == upsert, "ownership after the edit", text, output);
        if (upsert) {
            const auto value = editor.value(entry);
            check(value && describe(*value) == describe(entry.value), "value after upsert", text, output);
            // NaN never equals itself, so only other values can be up to date.
            if (entry.value == entry.value) check(!editor.upsert(entry), "a second upsert changed the text", text, output);
        }
    } catch (const lirvex::ConfigEditorError& error) {
        check(false, error.what(), text, output);
    }
    // A lone CR ending the last line joins the LF that an appended line brings; such a text reads
    // differently afterwards without any byte of it having changed.
    if (!text.empty() && text.back() == '\r') return 0;
    if (auto before = wholeDocument(text)) {
        auto after = wholeDocument(output);
        check(after.has_value(), "the edited document no longer reads", text, output);
        check(describe(*after) == describe(expected(*before, entry, upsert)), "something outside the entry changed", text, output);
    }
    return 0;
}
