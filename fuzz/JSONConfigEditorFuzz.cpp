// Random JSON and JSONC texts with an upsert or a removal: the editors must never crash; a
// refused edit leaves the text alone; an accepted edit gives a text that an independent parser
// (nlohmann::json) reads, in which every member the edit does not own is unchanged.
//
// Input: byte 0 picks the dialect, the operation and the entry's path, byte 1 its key and value;
// the rest is the file's text.
// Links: lirvex_providers
#include "LirvexCore/providers/Providers.h"
#include "fuzz/FuzzSupport.h"
#include "tests/providers/ConfigValueJSON.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using lirvex::fuzz::check;

using lirvex::ConfigEntry;
using lirvex::ConfigValue;

const char* const keys[] = {"mcpServers", "a", "lirvex", "b"};

ConfigValue pickValue(std::uint8_t choice) {
    switch (choice % 6) {
        case 0: return ConfigValue{{"command", "/usr/local/bin/lirvex"}, {"args", ConfigValue::array({"mcp", "--provider", "x"})}};
        case 1: return ConfigValue("te\"xt\x1b/\xC3\xA9");
        case 2: return ConfigValue(-42);
        case 3: return ConfigValue(0.5);
        case 4: return ConfigValue::array({ConfigValue::object(), ConfigValue::array({true, nullptr}), 1e300});
        default: return ConfigValue::object();
    }
}

// What the independent parser expects after the edit: the entry set, or removed with the parents
// it left empty.
nlohmann::json expected(nlohmann::json document, const ConfigEntry& entry, bool upsert) {
    if (upsert) {
        nlohmann::json* object = &document;
        for (const auto& component : entry.path) object = &(*object)[component];
        (*object)[entry.key] = lirvex::test::configValueJSON(entry.value);
        return document;
    }
    std::vector<nlohmann::json*> chain{&document};
    for (const auto& component : entry.path) chain.push_back(&(*chain.back())[component]);
    chain.back()->erase(entry.key);
    for (std::size_t depth = entry.path.size(); depth >= 1 && chain[depth]->empty(); --depth) {
        chain[depth - 1]->erase(entry.path[depth - 1]);
    }
    return document;
}

// nlohmann::json also ends a line comment at a NUL byte or a lone carriage return; such texts
// say different things to the two readers.
bool endsLineCommentsDifferently(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) return true;
    }
    return false;
}

bool scans(const std::string& text, bool lenient) {
    try {
        lirvex::JSONTextScanner::parse(text, lenient);
        return true;
    } catch (const lirvex::JSONTextScanner::Failure&) {
        return false;
    }
}

template <class Editor>
void exercise(const std::string& text, const ConfigEntry& entry, bool upsert, bool lenient) {
    Editor editor("/fuzz/settings.json");
    std::optional<lirvex::ConfigEditorError> refusal;
    if (!lirvex::fuzz::applyEdit(editor, text, entry, upsert, &refusal)) {
        // A text the scanner reads is never refused as malformed: that would be text the edit made.
        if (refusal && scans(text, lenient)) check(!refusal->reason().starts_with("不是合法"), refusal->what());
        return;
    }
    const std::string output = editor.text();
    // The editor's own reader takes every text it writes (JSONC included, which the independent
    // parser below reads only in part).
    check(scans(output, lenient), "the edited text does not scan", text, output);
    // The editors' own reading of the result agrees with the edit.
    check(editor.owns(entry) == upsert, "ownership after the edit");
    if (upsert) {
        check(editor.value(entry) == entry.value, "value after upsert");
        check(!editor.upsert(entry), "a second upsert changed the text");
    }
    if (lenient && endsLineCommentsDifferently(text)) return;
    const auto before = nlohmann::json::parse(text, nullptr, false, lenient);
    if (!before.is_object()) return;  // the independent parser reads less than the editor here
    const auto after = nlohmann::json::parse(output, nullptr, false, lenient);
    check(!after.is_discarded(), "the edited text does not parse");
    check(after == expected(before, entry, upsert), "a member the edit does not own changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool lenient = data[0] & 1;
    const bool upsert = data[0] & 2;
    ConfigEntry entry;
    for (int i = 0; i < ((data[0] >> 2) & 3); ++i) entry.path.push_back(keys[(data[0] >> (4 + i * 2)) & 3]);
    entry.key = keys[data[1] & 3];
    entry.value = pickValue(data[1] >> 2);
    // The editors only ever see UTF-8 text (the file buffer refuses anything else).
    const std::string text = lirvex::lossyUTF8(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
    if (lenient) {
        exercise<lirvex::JSONCConfigEditor>(text, entry, upsert, true);
    } else {
        exercise<lirvex::JSONConfigEditor>(text, entry, upsert, false);
    }
    return 0;
}
