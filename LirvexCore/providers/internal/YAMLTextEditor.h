#pragma once

#include "LirvexCore/providers/ConfigEditor.h"
#include "LirvexCore/providers/internal/ConfigLineBuffer.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirvex {

// A YAML file as classified lines: one document whose mappings along an edited key path are block
// mappings of `key: value` lines. Edits splice whole lines and never re-serialise the document;
// whatever is not recognised on the way to an entry is refused with a located error. Lives for
// one query or edit.
class YAMLTextEditor {
public:
    // Nested blocks and flow sequences deeper than this fail instead of exhausting the stack.
    static constexpr int maximumDepth = 512;

    struct Line {
        enum class Kind { item, mapping, blank, comment, documentStart, documentEnd, other };
        std::size_t indent = 0;  // leading U+0020 characters; tabs never count
        Kind kind = Kind::blank;
        std::string key;          // mapping: the key without its quotes
        std::string prefix;       // mapping: the text from the key through its colon, as written
        std::string rest;         // item and mapping: what follows the dash or the colon
        std::size_t offset = 0;   // item: where `rest` starts after the indentation (0 is the dash)

        bool isContent() const { return kind == Kind::item || kind == Kind::mapping || kind == Kind::other; }
        friend bool operator==(const Line&, const Line&) = default;
    };

    struct MappingKey {
        std::string key, prefix, rest;
        friend bool operator==(const MappingKey&, const MappingKey&) = default;
    };

    struct Entry {
        std::size_t line = 0;
        std::string key;
        std::string rest;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // One block mapping located in the text.
    struct Container {
        std::size_t rangeStart = 0;  // the lines that may hold its entries and what nests under them
        std::size_t rangeEnd = 0;    // (half-open)
        std::size_t indent = 0;      // the column of its keys
        std::size_t unit = 2;        // the indentation step for values written into it
        std::optional<std::size_t> entryLine;  // the key line whose value it is; none for the root
        bool flowEmpty = false;                // that value is "{}" on the key line itself
        long entryIndent = -1;                 // the indent of that key line; -1 for the root
        friend bool operator==(const Container&, const Container&) = default;
    };

    struct Document {
        std::vector<Line> lines;
        std::size_t bodyStart = 0;
        std::size_t bodyEnd = 0;
        std::size_t unit = 2;
    };

    // A literal or folded block scalar ("|", ">-", "|2+" …): its header line and the lines after it
    // up to the first non-blank line at or left of its key's column (or the body's end), trailing
    // blank lines included.
    struct BlockScalar {
        std::size_t header = 0;
        std::size_t end = 0;  // half-open
        bool keep = false;    // "+": its trailing blank lines are part of its value
        friend bool operator==(const BlockScalar&, const BlockScalar&) = default;
    };

    struct CommentSplit {
        std::string value;
        std::optional<std::string> comment;
        friend bool operator==(const CommentSplit&, const CommentSplit&) = default;
    };

    std::string location;
    ConfigLineBuffer buffer;

    YAMLTextEditor(std::string location, std::string_view text) : location(std::move(location)), buffer(text) {}

    // The line model.
    static Line classify(std::string_view text);
    static std::optional<MappingKey> parseMappingKey(std::string_view text);
    Document scanDocument() const;
    static Container rootContainer(const Document& document);
    static CommentSplit splitComment(std::string_view rest);
    std::vector<Entry> entries(const Container& container, const std::vector<Line>& lines, const std::string& label) const;
    std::vector<Container> containers(const std::vector<std::string>& path, const Document& document) const;
    static std::pair<std::size_t, std::size_t> entrySpan(std::size_t line, const Container& container,
                                                         const std::vector<Line>& lines);
    static std::size_t blockEnd(std::size_t line, const Container& container, const std::vector<Line>& lines);
    static std::optional<BlockScalar> blockScalarHolding(std::size_t line, const Document& document);

    // Reading values.
    ConfigValue readValue(const Entry& entry, const Container& container, const std::vector<Line>& lines) const;
    ConfigValue readBlock(std::size_t start, std::size_t end, const std::vector<Line>& lines, std::size_t parentIndent,
                          int depth = 0) const;
    ConfigValue readInline(std::string_view text, std::size_t line, int depth = 0) const;
    std::string unescapeDoubleQuoted(std::string_view text, std::size_t line) const;
    static std::vector<std::string> splitFlowItems(std::string_view text);
    static ConfigValue resolvePlainScalar(std::string_view text);
    static std::optional<std::int64_t> parseInteger(std::string_view text);
    static std::optional<double> parseFloat(std::string_view text);

    // Writing values.
    static bool isPlainSafe(std::string_view text);
    static std::string doubleQuoted(std::string_view text);
    static std::string renderScalar(const ConfigValue& value);
    std::vector<std::string> renderEntry(const std::string& key, const ConfigValue& value, std::size_t indent,
                                         std::size_t unit) const;
    std::vector<std::string> renderItem(const ConfigValue& value, std::size_t indent, std::size_t unit) const;

    // Entry operations.
    bool owns(const ConfigEntry& entry) const;
    std::optional<ConfigValue> value(const ConfigEntry& entry) const;
    bool upsert(const ConfigEntry& entry);
    bool remove(const ConfigEntry& entry);

private:
    struct Located;
    ConfigEditorError error(ConfigEditorError::Kind kind, std::string reason) const;
    [[noreturn]] void fail(std::size_t line, const std::string& piece) const;
    Located locate(const ConfigEntry& entry, const Document& document) const;
    void insertEntry(const std::string& key, const ConfigValue& value, const Container& container, const Document& document);
    void removeSpan(std::size_t first, std::size_t last, const Document& document);
    std::size_t valueTailEnd(const BlockScalar& scalar, std::size_t from) const;
    void refuseContentAfterDocumentStart(std::size_t line) const;
    ConfigValue readMembers(const Container& container, const std::vector<Line>& lines, const std::string& label,
                            ConfigValue::Members members, int depth) const;
    void refuseSentinel(const ConfigEntry& entry) const;
};

}  // namespace lirvex
