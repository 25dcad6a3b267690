// Random TOML texts with an upsert or a removal of a plain table or a marked block: the line scan,
// the value reader and the editor must never crash; a refused edit leaves the text alone; an
// accepted edit leaves a text that scans again, holds what was written, and keeps every
// assignment and header outside the entry's own lines.
//
// Input: byte 0 picks plain or marked, the operation and the path, byte 1 the key and value; the
// rest is the file's text.
// Links: lirvex_providers
#include "LirvexCore/providers/Providers.h"
#include "LirvexCore/providers/internal/TOMLTextEditor.h"
#include "fuzz/FuzzSupport.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

namespace {

using lirvex::fuzz::check;

using lirvex::ConfigEntry;
using lirvex::ConfigValue;
using lirvex::TOMLTextEditor;

ConfigValue pickValue(std::uint8_t choice) {
    switch (choice % 6) {
        case 0: return ConfigValue{{"command", "/usr/local/bin/lirvex"}, {"args", ConfigValue::array({"mcp", "--provider", "x"})}};
        case 1: return ConfigValue{{"event", "Stop"}, {"command", "lirvex hook codex"}};
        case 2: return ConfigValue{{"n", 1.5}, {"t", ConfigValue{{"k y", ConfigValue::array({ConfigValue::object(), -1})}}}};
        case 3: return ConfigValue::object();
        case 4: return ConfigValue("not a table");
        default: return ConfigValue{{"a", nullptr}};
    }
}

// Everything of a text outside one entry's lines: headers and assignments with their raw values.
using Outside = std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>;

Outside outside(const TOMLTextEditor& editor, const ConfigEntry& entry) {
    const auto scan = editor.scan();
    std::optional<TOMLTextEditor::Region> region;
    if (entry.sentinel) {
        for (const auto& block : editor.sentinelBlocks(scan, entry.path, *entry.sentinel)) {
            if (block.key == entry.key) region = block.region;
        }
    } else {
        auto path = entry.path;
        path.push_back(entry.key);
        if (auto table = editor.tableRegion(scan, path)) region = table->region;
    }
    auto inside = [&](std::size_t line) { return region && line >= region->start && line <= region->end; };
    Outside result;
    for (const auto& header : scan.headers) {
        if (!inside(header.line)) result.emplace_back(header.isArray ? "[[" : "[", header.path, "");
    }
    for (const auto& assignment : scan.assignments) {
        if (inside(assignment.line)) continue;
        // A lone CR ending the file's last line joins the LF that an appended line brings.
        std::string value = assignment.valueText;
        while (!value.empty() && value.back() == '\r') value.pop_back();
        result.emplace_back("=", editor.absoluteKeyPath(scan, assignment), value);
    }
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const std::vector<std::vector<std::string>> paths = {{}, {"mcp_servers"}, {"hooks"}, {"a", "b c"}};
    static const char* const keys[] = {"lirvex", "Stop", "srv", "x y"};
    ConfigEntry entry;
    entry.path = paths[(data[0] >> 2) & 3];
    entry.key = keys[data[1] & 3];
    entry.value = pickValue(data[1] >> 2);
    if (data[0] & 1) entry.sentinel = "lirvex:hook";
    const bool upsert = data[0] & 2;
    const std::string text = lirvex::lossyUTF8(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));

    lirvex::TOMLConfigEditor editor("/fuzz/config.toml");
    if (!lirvex::fuzz::applyEdit(editor, text, entry, upsert)) return 0;
    lirvex::fuzz::checkByteOrderMarkKept(text, editor.text());
    // The edit succeeded, so the original scanned; the result must scan too.
    const TOMLTextEditor before("/fuzz/config.toml", text);
    const TOMLTextEditor after("/fuzz/config.toml", editor.text());
    try {
        check(outside(before, entry) == outside(after, entry), "something outside the entry changed");
        check(editor.owns(entry) == upsert, "ownership after the edit");
        if (upsert) {
            check(editor.value(entry) == entry.value, "value after upsert");
            check(!editor.upsert(entry), "a second upsert changed the text");
        }
    } catch (const lirvex::ConfigEditorError& error) {
        std::fprintf(stderr, "%s\n--- before\n%s\n--- after\n%s\n", error.what(), text.c_str(), editor.text().c_str());
        check(false, "the edited text is refused");
    }
    return 0;
}
