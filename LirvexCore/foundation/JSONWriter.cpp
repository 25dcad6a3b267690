/*
 * Renders an nlohmann::json tree to text by recursive descent. appendValue switches on each
 * value's type, passes strings to appendQuoted and floats to appendNumber, and threads one Options
 * and a depth that only the pretty layout uses. Object entries are gathered as pointers, so
 * sorting them copies no keys or values. Verbatim numbers travel in the tree as binary values of a
 * subtype of their own: verbatimNumber makes them, verbatimNumberText recognises them, and the
 * writer copies their bytes unchanged. Each public function starts an empty string and fills it
 * through one helper.
 */
#include "LirvexCore/foundation/JSONWriter.h"

#include "LirvexCore/foundation/Unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace lirvex {
namespace {

// The binary subtype that marks a number kept as its text ("num").
constexpr std::uint64_t verbatimNumberSubtype = 0x6e756d;

// Bytes at or above 0x20 pass through unchanged, so multi-byte UTF-8 comes out raw. Only the
// quote, the backslash, the optional slash and control bytes are escaped.
void appendQuoted(std::string& out, std::string_view text, bool escapeSlashes) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += escapeSlashes ? "\\/" : "/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void appendNumber(std::string& out, double value) {
    if (!std::isfinite(value)) {
        // JSON has no spelling for these; callers are expected never to hand them over.
        out += "null";
        return;
    }
    // Whole values under 1e18 in magnitude go through long long, so 3.0 prints as "3". The bound
    // keeps the cast inside long long's range, and -0.0 also prints "0". Larger whole values such
    // as 1e20 take the shortest form below, "1e+20".
    if (value == std::trunc(value) && std::fabs(value) < 1e18) {
        char buffer[32];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
        out.append(buffer, result.ptr);
        return;
    }
    char buffer[64];
    // With no format given, to_chars writes the shortest text that reads back as the same double;
    // for example, 0.1 gives "0.1".
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void newline(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void appendValue(std::string& out, const nlohmann::json& value, const JSONWriter::Options& options, int depth) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: out += "null"; break;
        case Type::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
        case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
        case Type::number_float: appendNumber(out, value.get<double>()); break;
        case Type::string: appendQuoted(out, value.get_ref<const std::string&>(), options.escapeSlashes); break;
        case Type::array: {
            // Empty containers stay "[]" and "{}" even when pretty, with no inner newline.
            if (value.empty()) {
                out += "[]";
                break;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                // In pretty mode each element sits on its own line, indented two spaces per level,
                // and the closing bracket returns to the parent's depth.
                if (options.pretty) newline(out, depth + 1);
                appendValue(out, element, options, depth + 1);
            }
            if (options.pretty) newline(out, depth);
            out.push_back(']');
            break;
        }
        case Type::object: {
            if (value.empty()) {
                out += "{}";
                break;
            }
            std::vector<const std::pair<const std::string, nlohmann::json>*> entries;
            entries.reserve(value.size());
            for (const auto& entry : value.get_ref<const nlohmann::json::object_t&>()) entries.push_back(&entry);
            // Without sortKeys the entries keep the object's own iteration order.
            if (options.sortKeys) {
                std::sort(entries.begin(), entries.end(),
                          [](auto* a, auto* b) { return Unicode::lessByUTF16(a->first, b->first); });
            }
            out.push_back('{');
            bool first = true;
            for (const auto* entry : entries) {
                if (!first) out.push_back(',');
                first = false;
                if (options.pretty) newline(out, depth + 1);
                appendQuoted(out, entry->first, options.escapeSlashes);
                // The pretty separator has a space on each side of the colon, matching the
                // platform serializer's pretty output.
                out += options.pretty ? " : " : ":";
                appendValue(out, entry->second, options, depth + 1);
            }
            if (options.pretty) newline(out, depth);
            out.push_back('}');
            break;
        }
        case Type::binary:
            // A binary value of any other subtype has no JSON spelling and is written as null.
            if (auto text = JSONWriter::verbatimNumberText(value)) {
                out += *text;
            } else {
                out += "null";
            }
            break;
        case Type::discarded: out += "null"; break;
    }
}

}  // namespace

std::string JSONWriter::write(const nlohmann::json& value, Options options) {
    std::string out;
    appendValue(out, value, options, 0);
    return out;
}

std::string JSONWriter::quote(std::string_view text, bool escapeSlashes) {
    std::string out;
    appendQuoted(out, text, escapeSlashes);
    return out;
}

std::string JSONWriter::number(double value) {
    std::string out;
    appendNumber(out, value);
    return out;
}

nlohmann::json JSONWriter::verbatimNumber(std::string_view text) {
    // The text's bytes become the binary payload tagged with the private subtype; nothing here
    // checks that they form a number.
    return nlohmann::json::binary(nlohmann::json::binary_t::container_type(text.begin(), text.end()), verbatimNumberSubtype);
}

std::optional<std::string_view> JSONWriter::verbatimNumberText(const nlohmann::json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    // Binary values with no subtype or another subtype are rejected. The returned view points into
    // the value's own bytes, so it is valid only while that value lives unchanged.
    if (!bytes.has_subtype() || bytes.subtype() != verbatimNumberSubtype) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace lirvex
