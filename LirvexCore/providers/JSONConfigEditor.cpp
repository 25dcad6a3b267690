/*
 * Reads, adds, replaces and deletes one member of a JSON or JSONC settings file by splicing its
 * bytes, so the surrounding text keeps its exact form. Each public operation builds a Context,
 * rescans the whole current text into a Document, and walks the entry's path through nested
 * objects with walkPath and findMember. A read converts the found node into a ConfigValue. An edit
 * computes byte offsets and renders new text with a JSONLayout measured first from the document
 * and then from the receiving object. Removal then rescans its own result to drop parent objects
 * the cut left empty, and every edit is stored through editedText().
 */
#include "LirvexCore/providers/JSONConfigEditor.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/providers/ConfigNumberText.h"
#include "LirvexCore/providers/JSONTextScanner.h"
#include "LirvexCore/providers/internal/ConfigLineBuffer.h"

#include <charconv>
#include <cmath>

namespace lirvex {

namespace {

using Node = JSONTextScanner::Node;
using Member = JSONTextScanner::Member;
using Object = JSONTextScanner::Object;
using Kind = ConfigEditorError::Kind;

// What one operation works with: the scan mode, where errors point and the format's name.
struct Context {
    bool lenient;
    std::string location;
    std::string format;

    // Every error this file raises carries the file's path as its location and the message text
    // given here.
    ConfigEditorError error(Kind kind, std::string reason) const { return {kind, location, std::move(reason)}; }
};

// Joins the first `count` components with dots to name a path prefix in an error; e.g.
// {"a","b","c"} with count 2 gives "a.b".
std::string joined(const std::vector<std::string>& components, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ".";
        text += components[i];
    }
    return text;
}

// The scanned text. Node pointers handed out stay valid as long as the document lives.
struct Document {
    // Empty when the text is blank or holds only whitespace and comments, since the scanner then
    // returns no root.
    std::optional<Node> root;
    const Object* rootObject() const { return root ? root->object() : nullptr; }
};

// Turns a scanner Failure into an `unrecognized` error that quotes the byte offset. It also
// rejects a root that is an array, string or scalar, while a blank document passes with no root.
Document readDocument(const Context& context, std::string_view bytes) {
    Document document;
    try {
        document.root = JSONTextScanner::parse(bytes, context.lenient);
    } catch (const JSONTextScanner::Failure& failure) {
        throw context.error(Kind::unrecognized, "不是合法 " + context.format + "（字节 " + std::to_string(failure.offset) +
                                                    "：" + failure.reason + "）");
    }
    if (document.root && document.root->object() == nullptr) {
        throw context.error(Kind::unrecognized, "不是 " + context.format + " 对象");
    }
    return document;
}

struct Found {
    std::size_t index;
    const Member* member;
};

// Keeps scanning after a match, so a key written twice throws instead of one copy being picked
// silently. The index is returned so removal can reach the neighbouring members.
std::optional<Found> findMember(const Context& context, const Object& object, const std::string& key) {
    std::optional<Found> found;
    for (std::size_t i = 0; i < object.members.size(); ++i) {
        if (!configTextEqual(object.members[i].key, key)) continue;
        if (found) throw context.error(Kind::unrecognized, "的 " + key + " 键重复");
        found = Found{i, &object.members[i]};
    }
    return found;
}

// The root and every leading object of the first `count` path components that exists.
std::vector<const Node*> walkPath(const Context& context, const Node& root, const std::vector<std::string>& path,
                                  std::size_t count) {
    std::vector<const Node*> chain{&root};
    for (std::size_t i = 0; i < count; ++i) {
        auto found = findMember(context, *chain.back()->object(), path[i]);
        // The walk stops at the first missing component, and callers compare the chain's size with
        // count + 1 to see how far the path exists; e.g. path a.b with only "a" present yields
        // {root, a}.
        if (!found) break;
        // A component that exists but holds a non-object is an error, not a miss, so an upsert
        // never replaces a scalar with a new object.
        if (found->member->value.object() == nullptr) {
            throw context.error(Kind::unrecognized, "的 " + joined(path, i + 1) + " 不是对象");
        }
        chain.push_back(&found->member->value);
    }
    return chain;
}

struct Located {
    const Node* object;
    Found found;
};

void refuseSentinel(const Context& context, const ConfigEntry& entry) {
    if (entry.sentinel) throw context.error(Kind::unsupported, context.format + " 不支持哨兵条目");
}

// Yields nothing when the document is blank, a path component is missing or the key is absent.
// Duplicate keys and non-object components still throw.
std::optional<Located> locate(const Context& context, const Document& document, const ConfigEntry& entry) {
    if (!document.root) return std::nullopt;
    auto chain = walkPath(context, *document.root, entry.path, entry.path.size());
    // The chain holds the root plus one node per found component, so a complete path has
    // path.size() + 1 entries.
    if (chain.size() < entry.path.size() + 1) return std::nullopt;
    auto found = findMember(context, *chain.back()->object(), entry.key);
    if (!found) return std::nullopt;
    return Located{chain.back(), *found};
}

// Converts recursively. It serves both for returning values and for comparing an existing value
// with the one an upsert would write.
ConfigValue convert(const Context& context, const Node& node) {
    struct Converter {
        const Context& context;
        ConfigValue operator()(const JSONTextScanner::Object& object) const {
            ConfigValue::Members members;
            members.reserve(object.members.size());
            for (const auto& member : object.members) members.push_back({member.key, convert(context, member.value)});
            return ConfigValue::object(std::move(members));
        }
        ConfigValue operator()(const JSONTextScanner::Array& array) const {
            ConfigValue::Array elements;
            elements.reserve(array.elements.size());
            for (const auto& element : array.elements) elements.push_back(convert(context, element));
            return ConfigValue::array(std::move(elements));
        }
        ConfigValue operator()(const JSONTextScanner::String& string) const { return ConfigValue(string.value); }
        ConfigValue operator()(const JSONTextScanner::Number& number) const {
            const std::string& text = number.text;
            // Only text without a fraction or exponent is tried as an integer, and only if all of
            // it fits int64. "42" becomes the integer 42, while "1e2" or "9223372036854775808"
            // (out of range for from_chars) falls through to a double.
            if (text.find_first_of(".eE") == std::string::npos) {
                std::int64_t integer = 0;
                auto result = std::from_chars(text.data(), text.data() + text.size(), integer);
                if (result.ec == std::errc() && result.ptr == text.data() + text.size()) return ConfigValue(integer);
            }
            auto value = ConfigNumberText::parseDouble(text);
            if (!value) throw context.error(Kind::unrecognized, "的数字 " + text + " 读不出来");
            return ConfigValue(*value);
        }
        ConfigValue operator()(const JSONTextScanner::Boolean& boolean) const { return ConfigValue(boolean.value); }
        ConfigValue operator()(const JSONTextScanner::Null&) const { return ConfigValue::null(); }
    };
    return std::visit(Converter{context}, node.kind);
}

// A gap holding a line break or a slash (a comment in JSONC) is not plain spacing that can be
// copied.
bool containsLineFeedOrSlash(std::string_view bytes) { return bytes.find_first_of("\n/") != std::string_view::npos; }

// An object is multi-line when a line feed lies between its brace and its first key.
std::optional<bool> multilineFlag(std::string_view bytes, const Node& node) {
    const auto& members = node.object()->members;
    // An empty object gives no answer, so the caller falls back to the enclosing layout.
    if (members.empty()) return std::nullopt;
    return bytes.substr(node.start + 1, members.front().keyStart - node.start - 1).find('\n') != std::string_view::npos;
}

// Returns the exact bytes between the first key's closing quote and its value, e.g. " : " in {"a"
// : 1}, unless that gap contains a line break or a comment.
std::optional<std::string> ownKeySeparator(std::string_view bytes, const Node& node) {
    const auto& members = node.object()->members;
    if (members.empty()) return std::nullopt;
    std::string_view between = bytes.substr(members[0].keyEnd, members[0].value.start - members[0].keyEnd);
    if (containsLineFeedOrSlash(between)) return std::nullopt;
    return std::string(between);
}

JSONLayout documentLayout(std::string_view bytes, const Node& root) {
    JSONLayout layout;
    std::size_t cr = bytes.find('\r');
    // CRLF is chosen only when the first carriage return in the file is followed by a line feed;
    // otherwise new lines use a bare line feed.
    layout.newline = (cr != std::string_view::npos && cr + 1 < bytes.size() && bytes[cr + 1] == '\n') ? "\r\n" : "\n";
    // An empty root object counts as multi-line.
    layout.multiline = multilineFlag(bytes, root).value_or(true);
    const auto& members = root.object()->members;
    if (!members.empty() && layout.multiline) {
        // The indent of the root's first key becomes the indent unit; e.g. a first key indented by
        // four spaces makes the unit four spaces. An empty indent keeps the default two spaces.
        std::string indent = JSONConfigEditor::lineIndent(bytes, members.front().keyStart);
        if (!indent.empty()) layout.indentUnit = indent;
    }
    layout.keySeparator = ownKeySeparator(bytes, root).value_or(": ");
    return layout;
}

JSONLayout objectLayout(std::string_view bytes, const JSONLayout& document, const Node& node) {
    JSONLayout layout = document;
    layout.multiline = multilineFlag(bytes, node).value_or(document.multiline);
    layout.keySeparator = ownKeySeparator(bytes, node).value_or(document.keySeparator);
    const auto& members = node.object()->members;
    // The default gap after commas follows the colon's spacing: a space when the key separator
    // holds one, else nothing.
    layout.itemSeparator = layout.keySeparator.find(' ') != std::string::npos ? " " : "";
    // When the first member has a comma and a second member follows, the exact gap after that
    // comma is copied instead; e.g. {"a":1,  "b":2} gives two spaces.
    if (members.size() >= 2 && members[0].commaEnd) {
        std::string_view between = bytes.substr(*members[0].commaEnd, members[1].keyStart - *members[0].commaEnd);
        if (!containsLineFeedOrSlash(between)) layout.itemSeparator = std::string(between);
    }
    return layout;
}

// path[from] → … → key → value, each level an object of one member.
ConfigValue nested(const std::vector<std::string>& path, std::size_t from, const std::string& key, const ConfigValue& value) {
    ConfigValue result = ConfigValue::object({{key, value}});
    for (std::size_t i = path.size(); i > from; --i) result = ConfigValue::object({{path[i - 1], std::move(result)}});
    return result;
}

// Replaces bytes [start, end) with `replacement`. When start equals end this is a pure insertion,
// and start ≤ end ≤ size is required.
std::string spliced(std::string_view bytes, std::size_t start, std::size_t end, std::string_view replacement) {
    std::string result;
    result.reserve(bytes.size() - (end - start) + replacement.size());
    result.append(bytes.substr(0, start));
    result.append(replacement);
    result.append(bytes.substr(end));
    return result;
}

}  // namespace

std::string JSONConfigEditor::quoted(std::string_view text) {
    // A person's file keeps its slashes as they are written everywhere else in it.
    return JSONWriter::quote(text, false);
}

std::string JSONConfigEditor::render(const ConfigValue& value, std::string_view indent, const JSONLayout& layout) const {
    switch (value.kind()) {
        case ConfigValue::Kind::string: return quoted(*value.stringValue());
        case ConfigValue::Kind::integer: return std::to_string(*value.integerValue());
        case ConfigValue::Kind::number: {
            double number = *value.numberValue();
            // JSON has no literal for NaN or infinity, so such a value is refused rather than
            // written.
            if (!std::isfinite(number)) {
                throw ConfigEditorError(Kind::unsupported, fileURL().string(), formatName_ + " 写不了非有限数");
            }
            return ConfigNumberText::shortest(number);
        }
        case ConfigValue::Kind::boolean: return *value.booleanValue() ? "true" : "false";
        case ConfigValue::Kind::null: return "null";
        case ConfigValue::Kind::array: {
            const auto& elements = *value.arrayValue();
            if (elements.empty()) return "[]";
            // Nested values are rendered one indent unit deeper than the container's own indent,
            // which the caller gives as the indent of the line the value starts on.
            const std::string child = std::string(indent) + layout.indentUnit;
            bool hasContainer = false;
            for (const auto& element : elements) {
                auto kind = element.kind();
                hasContainer = hasContainer || kind == ConfigValue::Kind::array || kind == ConfigValue::Kind::object;
            }
            std::string out = "[";
            // Arrays break across lines only when the layout is multi-line and some element is an
            // array or object. An array of scalars stays on one line, e.g. [1, 2, 3] even in a
            // multi-line file.
            if (layout.multiline && hasContainer) {
                for (std::size_t i = 0; i < elements.size(); ++i) {
                    if (i > 0) out += ",";
                    out += layout.newline + child + render(elements[i], child, layout);
                }
                out += layout.newline + std::string(indent);
            } else {
                // A single-line layout reuses the object's comma spacing, while a multi-line one
                // separates scalars with ", ".
                const std::string separator = layout.multiline ? ", " : "," + layout.itemSeparator;
                for (std::size_t i = 0; i < elements.size(); ++i) {
                    if (i > 0) out += separator;
                    out += render(elements[i], child, layout);
                }
            }
            return out + "]";
        }
        case ConfigValue::Kind::object: {
            const auto& members = *value.members();
            if (members.empty()) return "{}";
            const std::string child = std::string(indent) + layout.indentUnit;
            std::string out = "{";
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i > 0) out += ",";
                // In multi-line layout each member starts a new line at the child indent. In
                // single-line layout only the comma spacing separates members.
                if (layout.multiline) {
                    out += layout.newline + child;
                } else if (i > 0) {
                    out += layout.itemSeparator;
                }
                out += quoted(members[i].key) + layout.keySeparator + render(members[i].value, child, layout);
            }
            // The closing brace returns to the container's own indent on a new line.
            if (layout.multiline) out += layout.newline + std::string(indent);
            return out + "}";
        }
    }
    return {};
}

// Walks back to the line feed before `position` and returns the spaces and tabs that begin that
// line, whatever lies between them and `position`. For "{\n    \"b\"" and the position of the key,
// it gives four spaces; position 0 counts as the first line.
std::string JSONConfigEditor::lineIndent(std::string_view bytes, std::size_t position) {
    std::size_t feed = position == 0 ? std::string_view::npos : bytes.rfind('\n', position - 1);
    std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    std::size_t end = start;
    while (end < bytes.size() && (bytes[end] == ' ' || bytes[end] == '\t')) ++end;
    return std::string(bytes.substr(start, end - start));
}

std::size_t JSONConfigEditor::lineEnd(std::string_view bytes, std::size_t position, std::size_t limit) const {
    return scanLineEnd(bytes, position, limit).position;
}

// Skips spaces and tabs, and in lenient mode block comments that stay on one line. A line feed
// yields its own offset, and a CRLF yields the offset of its CR, so new text lands before the line
// break. Anything else returns `position`, meaning "insert right here": a value, a brace, a lone
// CR, a block comment spanning lines, or reaching `limit`.
JSONConfigEditor::LineEnd JSONConfigEditor::scanLineEnd(std::string_view bytes, std::size_t position, std::size_t limit) const {
    std::size_t i = position;
    while (i < limit) {
        char c = bytes[i];
        if (c == ' ' || c == '\t') {
            ++i;
        } else if (c == '\n') {
            return {i, false};
        } else if (c == '\r') {
            return {(i + 1 < bytes.size() && bytes[i + 1] == '\n') ? i : position, false};
        } else if (lenient_ && c == '/' && i + 1 < limit && bytes[i + 1] == '*') {
            std::size_t close = bytes.find("*/", i + 2);
            if (close == std::string_view::npos || close + 2 > limit) return {position, false};
            // A block comment that crosses a line break cannot be stepped over without splitting
            // it, so the scan gives up.
            if (bytes.substr(i, close - i).find('\n') != std::string_view::npos) return {position, false};
            i = close + 2;
        } else if (lenient_ && c == '/' && i + 1 < limit && bytes[i + 1] == '/') {
            std::size_t feed = bytes.find('\n', i + 2);
            if (feed == std::string_view::npos || feed >= limit) return {position, false};
            // The result points at the comment's own line break (the CR of a CRLF), so inserted
            // text goes after the comment and the comment stays on its line.
            return {(feed > i + 2 && bytes[feed - 1] == '\r') ? feed - 1 : feed, true};
        } else {
            return {position, false};
        }
    }
    return {position, false};
}

namespace {

// Everything an edit needs besides the bytes: the editor's own steps and the error context.
struct Splicer {
    const JSONConfigEditor& editor;
    const Context& context;

    // Appends name: value as the object's last member in its own layout. `flat` is the same layout
    // with multi-line off, so a value added to a single-line object stays on one line.
    std::string insertMember(std::string_view bytes, const JSONLayout& document, const Node& object,
                             const std::string& name, const ConfigValue& value) const {
        const JSONLayout layout = objectLayout(bytes, document, object);
        JSONLayout flat = layout;
        flat.multiline = false;
        const std::string prefix = JSONConfigEditor::quoted(name) + layout.keySeparator;
        const auto& members = object.object()->members;
        const std::size_t closing = object.end - 1;
        if (members.empty()) {
            // An empty single-line object is filled in place; e.g. {} becomes {"k": 1}.
            if (!layout.multiline) return spliced(bytes, object.start + 1, closing, prefix + editor.render(value, "", flat));
            // An empty multi-line object gets the member one unit deeper than the opening brace's
            // line, and the closing brace goes on its own line at that line's indent.
            const std::string outer = JSONConfigEditor::lineIndent(bytes, object.start);
            const std::string inner = outer + layout.indentUnit;
            return spliced(bytes, object.start + 1, closing,
                           layout.newline + inner + prefix + editor.render(value, inner, layout) + layout.newline + outer);
        }
        const Member& last = members.back();
        if (!layout.multiline) {
            const std::string text = prefix + editor.render(value, "", flat);
            // A single-line object that ends in a trailing comma keeps that style: {"a": 1,}
            // becomes {"a": 1, "b": 2,}. Without one, {"a": 1} becomes {"a": 1, "b": 2}.
            if (last.commaEnd) return spliced(bytes, *last.commaEnd, *last.commaEnd, layout.itemSeparator + text + ",");
            return spliced(bytes, last.value.end, last.value.end, "," + layout.itemSeparator + text);
        }
        // The new line copies the indent of the current last member's line.
        const std::string indent = JSONConfigEditor::lineIndent(bytes, last.keyStart);
        const std::string line = layout.newline + indent + prefix + editor.render(value, indent, layout);
        if (last.commaEnd) {
            // The insertion goes after any comment ending the comma's line, and the new member
            // carries its own trailing comma.
            std::size_t at = editor.lineEnd(bytes, *last.commaEnd, closing);
            return spliced(bytes, at, at, line + ",");
        }
        // The comma goes right after the old last value, so a comment ending that line stays there.
        std::size_t at = editor.lineEnd(bytes, last.value.end, closing);
        // The new line is spliced first because it lies at or after last.value.end. Inserting the
        // comma afterwards at that earlier offset leaves both offsets valid.
        std::string result = spliced(bytes, at, at, line);
        return spliced(result, last.value.end, last.value.end, ",");
    }

    std::string removeMember(std::string_view bytes, const Node& object, std::size_t index) const {
        const auto& members = object.object()->members;
        // For a sole member the whole interior between the braces goes, comments included, leaving
        // {}.
        if (members.size() == 1) return spliced(bytes, object.start + 1, object.end - 1, "");
        // A member that is not last is cut from its key to the next key. Its comma and the trivia
        // after it go too, so the next member takes its place; e.g. removing "a" from {"a": 1,
        // "b": 2} gives {"b": 2}.
        if (index + 1 < members.size()) return spliced(bytes, members[index].keyStart, members[index + 1].keyStart, "");
        const Member& previous = members[index - 1];
        const Member& removed = members[index];
        // For the last member, the cut starts where the previous member's line can end, past its
        // comma if it has one.
        const std::size_t after = previous.commaEnd.value_or(previous.value.end);
        const auto lineEnd = editor.scanLineEnd(bytes, after, removed.keyStart);
        // Normally the cut joins what followed the removed member on its line (the closing brace,
        // say) to the previous member's line. When that line ends in a line comment, the comment
        // would swallow it: then the line break stays and it starts the next line, at the indent
        // of the line that opened the object. Only a line comment may join another.
        std::size_t from = lineEnd.position;
        // The cut stops right after the removed value or comma, so a comment ending the removed
        // member's line stays.
        std::size_t to = removed.commaEnd.value_or(removed.value.end);
        std::string kept;
        if (lineEnd.afterLineComment) {
            std::size_t next = to;
            while (next < bytes.size() && (bytes[next] == ' ' || bytes[next] == '\t')) ++next;
            const std::string_view rest = bytes.substr(next);
            // The line break is kept only when something other than a line break or another line
            // comment follows the cut, typically the closing brace. Skipping one or two bytes
            // steps over "\n" or "\r\n".
            if (!rest.starts_with("\n") && !rest.starts_with("\r\n") && !rest.starts_with("//")) {
                from += bytes[from] == '\r' ? 2 : 1;
                to = next;
                kept = JSONConfigEditor::lineIndent(bytes, object.start);
            }
        }
        std::string result = spliced(bytes, from, to, kept);
        // A removed member without its own comma was last with no trailing comma, so the previous
        // member's comma must go too. That comma lies before `from`, so its offsets are still
        // valid in `result`. When the removed member had a trailing comma, the previous comma
        // stays, keeping that style.
        if (!removed.commaEnd && previous.commaStart) result = spliced(result, *previous.commaStart, *previous.commaEnd, "");
        return result;
    }
};

}  // namespace

// Each call rescans text(). A malformed file or a duplicate key throws rather than yielding false.
bool JSONConfigEditor::owns(const ConfigEntry& entry) const {
    const Context context{lenient_, fileURL().string(), formatName_};
    refuseSentinel(context, entry);
    Document document = readDocument(context, text());
    return locate(context, document, entry).has_value();
}

std::optional<ConfigValue> JSONConfigEditor::value(const ConfigEntry& entry) const {
    const Context context{lenient_, fileURL().string(), formatName_};
    refuseSentinel(context, entry);
    Document document = readDocument(context, text());
    auto located = locate(context, document, entry);
    if (!located) return std::nullopt;
    return convert(context, located->found.member->value);
}

bool JSONConfigEditor::upsert(const ConfigEntry& entry) {
    const Context context{lenient_, fileURL().string(), formatName_};
    refuseSentinel(context, entry);
    const std::string& bytes = text();
    Document document = readDocument(context, bytes);
    if (!document.root) {
        // Nothing but blanks (or comments): the new document replaces them.
        editedText() = render(nested(entry.path, 0, entry.key, entry.value), "", JSONLayout{}) + "\n";
        return true;
    }
    const Splicer splicer{*this, context};
    const JSONLayout layout = documentLayout(bytes, *document.root);
    auto chain = walkPath(context, *document.root, entry.path, entry.path.size());
    std::string result;
    if (chain.size() < entry.path.size() + 1) {
        // `missing` is the index of the first absent path component. For path a.b.c with only "a"
        // present, the chain is {root, a}, and "b": {"c": {key: value}} is inserted into a.
        const std::size_t missing = chain.size() - 1;
        result = splicer.insertMember(bytes, layout, *chain.back(), entry.path[missing],
                                      nested(entry.path, missing + 1, entry.key, entry.value));
    } else if (auto found = findMember(context, *chain.back()->object(), entry.key)) {
        const Node& old = found->member->value;
        // An equal value leaves the text untouched and reports no change.
        if (convert(context, old) == entry.value) return false;
        // The replacement is rendered at the member's own line indent, so its nested lines align
        // with it.
        const std::string indent = lineIndent(bytes, found->member->keyStart);
        result = spliced(bytes, old.start, old.end, render(entry.value, indent, objectLayout(bytes, layout, *chain.back())));
    } else {
        result = splicer.insertMember(bytes, layout, *chain.back(), entry.key, entry.value);
    }
    editedText() = lossyUTF8(result);
    return true;
}

bool JSONConfigEditor::remove(const ConfigEntry& entry) {
    const Context context{lenient_, fileURL().string(), formatName_};
    refuseSentinel(context, entry);
    const Splicer splicer{*this, context};
    std::string result;
    {
        Document document = readDocument(context, text());
        auto located = locate(context, document, entry);
        if (!located) return false;
        result = splicer.removeMember(text(), *located->object, located->found.index);
    }
    // Parents the removal left empty go as well, innermost first; the root always stays.
    for (std::size_t depth = entry.path.size(); depth >= 1; --depth) {
        Document document = readDocument(context, result);
        if (!document.root) break;
        auto chain = walkPath(context, *document.root, entry.path, depth);
        // The loop stops at the first parent that still has members or no longer exists.
        if (chain.size() < depth + 1 || !chain[depth]->object()->members.empty()) break;
        auto found = findMember(context, *chain[depth - 1]->object(), entry.path[depth - 1]);
        if (!found) break;
        result = splicer.removeMember(result, *chain[depth - 1], found->index);
    }
    editedText() = lossyUTF8(result);
    return true;
}

}  // namespace lirvex
