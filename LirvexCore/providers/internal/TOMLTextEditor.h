#pragma once

#include "LirvexCore/providers/ConfigEditor.h"
#include "LirvexCore/providers/internal/ConfigLineBuffer.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// A TOML file as lines, with a line scan that says where each table header stands, where each
// `key = value` assignment starts and ends and which table it belongs to, without building a
// document tree. Edits replace, insert or remove whole lines, so every other line stays byte for
// byte. It reads a subset of TOML (no dates or times) and refuses the rest with a located error
// ("第 N 行…"). Lives for one query or edit: built from the current text, scanned, maybe
// changed through its buffer, then dropped.
class TOMLTextEditor {
public:
    // Arrays and inline tables nested deeper than this fail instead of exhausting the stack.
    static constexpr int maximumDepth = 512;

    struct Header {
        std::size_t line = 0;
        std::vector<std::string> path;
        bool isArray = false;
        // First line of the unbroken run of comment lines directly above (its own line if none).
        std::size_t leadingCommentStart = 0;
        friend bool operator==(const Header&, const Header&) = default;
    };

    struct Assignment {
        std::size_t line = 0;
        std::size_t endLine = 0;
        std::optional<std::size_t> table;  // index into the headers; none for the top level
        std::vector<std::string> key;
        // The text after "=" on the first line, then LF and each further line of the value.
        std::string valueText;
        friend bool operator==(const Assignment&, const Assignment&) = default;
    };

    struct Region {
        std::size_t start = 0;
        std::size_t end = 0;  // inclusive
        friend bool operator==(const Region&, const Region&) = default;
    };

    struct Scan {
        std::vector<Header> headers;
        std::vector<Assignment> assignments;
        std::size_t lineCount = 0;
    };

    // The reading state of the key, string and value readers, over Unicode scalars.
    struct Cursor {
        std::u32string scalars;
        std::size_t position = 0;
        std::size_t line = 0;  // reported in messages, one-based
        std::string location;
        int depth = 0;

        void skipSpaces();
        void skipBlanksAndComments();
        std::vector<std::string> parseKeyPath();
        std::string parseBasicString();
        std::string parseLiteralString();
        ConfigValue parseValue();
        ConfigValue parseArray();
        ConfigValue parseInlineTable();
        // Places a value under a dotted key inside an inline table; errors name the line.
        void insertMember(ConfigValue::Members& members, const std::vector<std::string>& path, ConfigValue value) const;

        bool atEnd() const { return position >= scalars.size(); }
        char32_t peek() const { return scalars[position]; }
        [[noreturn]] void fail(const std::string& piece) const;
    };

    struct SentinelBlock {
        std::string key;
        std::size_t header = 0;  // index into the headers
        Region region;           // marker line through the block's last line
        friend bool operator==(const SentinelBlock&, const SentinelBlock&) = default;
    };

    struct TableRegion {
        std::size_t header = 0;
        std::vector<std::size_t> subtables;
        Region region;
        friend bool operator==(const TableRegion&, const TableRegion&) = default;
    };

    std::string location;
    ConfigLineBuffer buffer;

    TOMLTextEditor(std::string location, std::string_view text) : location(std::move(location)), buffer(text) {}

    Scan scan() const;

    // Reading values.
    ConfigValue parseValueText(std::string_view text, std::size_t line) const;
    ConfigValue parseScalar(std::string_view token, std::size_t line) const;
    // Places a value under a dotted key; errors carry no line number.
    void insertMember(ConfigValue::Members& members, const std::vector<std::string>& path, ConfigValue value) const;

    // Writing values; every written value fits on one line.
    static std::string quoted(std::string_view text);
    static bool needsQuoting(std::string_view key);
    static std::string renderKeyPath(const std::vector<std::string>& path);
    std::string renderValue(const ConfigValue& value) const;
    std::vector<std::string> renderTableBody(const ConfigValue& value, std::string_view indent) const;

    // Entry operations: a plain entry is the standard table path.key; a sentinel entry is an
    // array-of-tables block [[path]] whose header follows the marker comment "# sentinel key".
    bool owns(const ConfigEntry& entry) const;
    std::optional<ConfigValue> value(const ConfigEntry& entry) const;
    bool upsert(const ConfigEntry& entry);
    bool remove(const ConfigEntry& entry);
    std::vector<std::string> sentinelKeys(const std::vector<std::string>& path, const std::string& sentinel) const;

    // The steps the entry operations are made of, each on a fresh scan.
    std::vector<SentinelBlock> sentinelBlocks(const Scan& scan, const std::vector<std::string>& path,
                                              const std::string& sentinel) const;
    std::optional<TableRegion> tableRegion(const Scan& scan, const std::vector<std::string>& path) const;
    ConfigValue tableValue(const Scan& scan, const TableRegion& table) const;
    void checkNewTable(const Scan& scan, const std::vector<std::string>& path) const;
    void checkNewBlock(const Scan& scan, const std::vector<std::string>& path) const;
    std::string indentation(const Scan& scan, std::optional<std::size_t> table) const;
    std::optional<std::size_t> lastHeader(const Scan& scan, const std::vector<std::string>& path) const;
    std::size_t insertionLine(const Scan& scan, std::optional<std::size_t> afterTable) const;
    std::vector<std::string> absoluteKeyPath(const Scan& scan, const Assignment& assignment) const;

private:
    ConfigEditorError error(ConfigEditorError::Kind kind, std::string reason) const;
    bool isBlank(std::size_t line) const;
    ConfigValue assignmentsValue(const Scan& scan, std::size_t header) const;
    std::optional<SentinelBlock> uniqueBlock(const Scan& scan, const ConfigEntry& entry) const;
};

}  // namespace lirvex
