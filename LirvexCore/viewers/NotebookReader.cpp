/*
 * Turns raw notebook bytes into the NotebookDocument model, then into prepared cells for display.
 * NotebookParser::parse checks the size and bracket depth before the JSON parse. It then walks the
 * cells with readCell, which passes each output to readOutput; a shared Totals carries source
 * bytes, output count and charged bytes across cells, so the notebook-wide budgets hold. Problems
 * with the whole file throw NotebookParserError, while a bad cell or output becomes a Failure or
 * Blocked entry. PreparedNotebookBuilder::prepare runs on a parsed document and replaces each
 * Markdown source with its plain text under one shared parse budget; both stages poll the
 * cancellation callback every 32 items.
 */
#include "LirvexCore/viewers/NotebookReader.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/markdown/MarkdownRenderer.h"

#include <cmark-gfm.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

namespace lirvex {

namespace {

using nlohmann::json;

// Formats the numbers shown in error and placeholder messages.
std::string decimal(std::int64_t value) { return std::to_string(value); }

// An empty callback means no cancellation; the emptiness test keeps an empty std::function from
// ever being invoked.
void pollNotebook(const NotebookCancellation& isCancelled) {
    if (isCancelled && isCancelled()) throw CancellationError();
}

// A JSON number (not a Boolean) as a 64-bit integer, any fraction dropped.
std::optional<std::int64_t> readNumber(const json* value) {
    if (value == nullptr) return std::nullopt;
    // nlohmann stores non-negative parsed integers as unsigned, so this branch mostly sees
    // negative values and the next branch takes the rest.
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto raw = value->get<std::uint64_t>();
        // Values above the int64 maximum saturate instead of wrapping, e.g. 18446744073709551615
        // becomes 9223372036854775807.
        return raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                          : static_cast<std::int64_t>(raw);
    }
    if (value->is_number_float()) {
        const double raw = std::trunc(value->get<double>());
        // Truncation drops the fraction first, so -2.9 gives -2. The negated comparison also
        // catches NaN, which fails every comparison, so NaN and anything below the lower bound
        // give the int64 minimum. Values at or above the upper bound give the maximum before the
        // cast is reached.
        if (!(raw >= -9.2233720368547758e18)) return std::numeric_limits<std::int64_t>::min();
        if (raw >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(raw);
    }
    // Booleans, strings, null, objects and arrays give nothing.
    return std::nullopt;
}

// A string, or an array of strings joined with nothing between them.
std::optional<std::string> readText(const json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (!value->is_array()) return std::nullopt;
    // An empty array yields an empty string, not nothing.
    std::string text;
    for (const json& element : *value) {
        // One non-string element voids the whole value instead of being skipped, e.g. ["a", 1]
        // gives nothing.
        if (!element.is_string()) return std::nullopt;
        text += element.get_ref<const std::string&>();
    }
    return text;
}

std::optional<std::string> readString(const json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A null or non-object parent gives null, so lookups can chain through missing levels without
// checks, as parse does for metadata then kernelspec.
const json* member(const json* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

// Counts bracket nesting on the raw bytes before the JSON parser sees them, so deep input is
// refused without the parser recursing into it. Brackets inside strings are ignored by tracking
// quotes and backslash escapes; with limit 2, [["[[["]] passes, while [[[1]]] fails at its third
// bracket.
bool depthWithin(std::string_view data, std::int64_t limit) {
    std::int64_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : data) {
        if (inString) {
            if (c == '"' && !escaped) {
                inString = false;
            } else {
                // A backslash escapes only the next character: in a doubled backslash the second
                // one resets escaped to false, so a quote after it ends the string.
                escaped = c == '\\' && !escaped;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            escaped = false;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Unmatched closers never drive the depth below zero; malformed structure is left for
            // the JSON parser to reject.
            --depth;
        }
    }
    // Unterminated strings or brackets still pass here; the full parse decides validity.
    return true;
}

// The set holds the ASCII controls from tab to carriage return plus Unicode space and line
// separators. All of them are in the BMP, so single UTF-16 units can be tested.
bool isSpaceOrNewline(char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims white space and line breaks at both ends (the text is valid UTF-8: the JSON reader checked).
std::string trimmed(const std::string& text) {
    // Working in UTF-16 lets each code unit be tested alone; surrogate halves never match the set,
    // so a supplementary character is never split.
    std::u16string units = Unicode::toUTF16(text);
    std::size_t begin = 0;
    std::size_t end = units.size();
    while (begin < end && isSpaceOrNewline(units[begin])) ++begin;
    while (end > begin && isSpaceOrNewline(units[end - 1])) --end;
    return Unicode::toUTF8(std::u16string_view(units).substr(begin, end - begin));
}

// Drops ESC "[" … final-byte sequences. Byte by byte is scalar by scalar here: every byte that
// decides something is ASCII, and the bytes of a non-ASCII scalar are all dropped or all kept.
std::string withoutTerminalEscapes(const std::string& text) {
    // normal copies bytes, escape holds an ESC until the next byte shows whether "[" follows, and
    // sequence drops bytes until one in 0x40–0x7E ends the sequence.
    enum class State { normal, escape, sequence };
    std::string out;
    out.reserve(text.size());
    State state = State::normal;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (state) {
            case State::normal:
                // An ESC as the very last byte is kept, since no sequence can follow it.
                if (c == 0x1B && i + 1 < text.size()) {
                    state = State::escape;
                } else {
                    out.push_back(static_cast<char>(c));
                }
                break;
            case State::escape:
                if (c == 0x5B) {
                    state = State::sequence;
                } else {
                    // An ESC not followed by "[" is restored together with the byte after it, so
                    // ESC "(" stays intact.
                    out.push_back('\x1B');
                    out.push_back(static_cast<char>(c));
                    state = State::normal;
                }
                break;
            case State::sequence:
                // Parameter and intermediate bytes are dropped; ESC [31m loses all five bytes
                // through the final "m". A sequence left unterminated drops everything to the end
                // of the text.
                if (c >= 0x40 && c <= 0x7E) state = State::normal;
                break;
        }
    }
    return out;
}

// Standard Base64, skipping every character outside the alphabet. Nothing when a "=" is followed
// by more data or the data ends one character into a group.
std::optional<std::vector<std::uint8_t>> decodeBase64(const std::string& text) {
    // Maps each byte to its 6-bit value or to -1; the table is built once, on first use.
    static const std::array<std::int8_t, 256> table = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        return t;
    }();
    std::vector<std::uint8_t> out;
    // An upper-bound reserve, since skipped characters only shrink the output.
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t group = 0;
    int held = 0;
    bool padded = false;
    for (const char c : text) {
        // A "=" is accepted anywhere; only an alphabet character after one fails the decode, while
        // other characters after it are still skipped.
        if (c == '=') {
            padded = true;
            continue;
        }
        const std::int8_t value = table[static_cast<unsigned char>(c)];
        if (value < 0) continue;
        if (padded) return std::nullopt;
        // Four 6-bit values fill 24 bits, emitted as three bytes from high to low.
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++held == 4) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            held = 0;
        }
    }
    // A single leftover character carries only 6 bits, too few for a byte.
    if (held == 1) return std::nullopt;
    // Two leftover characters hold 12 bits: the top 8 form one byte and the low 4 are discarded,
    // so "QQ" gives 0x41. Three leftovers hold 18 bits and give two bytes, dropping the low 2.
    if (held == 2) out.push_back(static_cast<std::uint8_t>(group >> 4));
    if (held == 3) {
        out.push_back(static_cast<std::uint8_t>(group >> 10));
        out.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    return out;
}

// Measures a value by serialising it inside a one-key wrapper object, so the figure includes the
// wrapper's bytes; any exception while writing reports 0 instead of failing the output.
std::int64_t approximateSize(const json& value) {
    try {
        return static_cast<std::int64_t>(JSONWriter::write(json{{"value", value}}).size());
    } catch (const std::exception&) {
        return 0;
    }
}

// A per-MIME metadata object wins key by key. When it contains the key, even with an unusable
// value, the top-level metadata is not consulted. Each dimension must be a number from 1 to 4096
// after truncation, so 800.7 gives 800 and 5000 gives nothing. If neither dimension survives,
// there is no size at all.
std::optional<NotebookOutput::ImageDisplaySize> displaySize(const json& output, const std::string& mimeType) {
    const json* metadata = member(&output, "metadata");
    if (metadata == nullptr || !metadata->is_object()) return std::nullopt;
    const json* perType = member(metadata, mimeType);
    const auto dimension = [&](std::string_view key) -> std::optional<std::int64_t> {
        const json* candidate = perType != nullptr && perType->is_object() && perType->contains(key) ? member(perType, key)
                                                                                                    : member(metadata, key);
        const std::optional<std::int64_t> value = readNumber(candidate);
        if (!value || *value < 1 || *value > 4'096) return std::nullopt;
        return value;
    };
    NotebookOutput::ImageDisplaySize size{dimension("width"), dimension("height")};
    if (!size.width && !size.height) return std::nullopt;
    return size;
}

// One output can become several entries: a shown image or text plus one Blocked entry per withheld
// MIME type. charged is the number of bytes taken from the notebook-wide decoded allowance, and it
// stays 0 when nothing was shown.
struct OutputReading {
    std::vector<NotebookOutput> entries;
    std::int64_t charged = 0;
};

NotebookOutput failure(std::string id, std::string message) { return {std::move(id), NotebookOutput::Failure{std::move(message)}}; }
NotebookOutput blocked(std::string id, std::string summary) { return {std::move(id), NotebookOutput::Blocked{std::move(summary)}}; }

// allowance is what remains of maximumTotalDecodedOutputBytes. Shown text and image bytes must fit
// both it and their per-kind budget; otherwise a Failure entry takes their place and nothing is
// charged.
OutputReading readOutput(const json& value, const std::string& id, std::int64_t allowance, const NotebookBudgets& budgets) {
    OutputReading reading;
    const std::optional<std::string> type = readString(member(&value, "output_type"));
    if (!value.is_object() || !type) {
        reading.entries.push_back(failure(id, "输出结构损坏，已跳过"));
        return reading;
    }
    if (*type == "stream") {
        const std::optional<std::string> text = readText(member(&value, "text"));
        if (!text) {
            reading.entries.push_back(failure(id, "stream 输出缺少纯文本"));
            return reading;
        }
        const auto n = static_cast<std::int64_t>(text->size());
        // The check and the charge use the raw text size, before terminal escapes are stripped.
        if (n <= allowance && n <= budgets.maximumTextOutputBytes) {
            reading.entries.push_back({id, NotebookOutput::Text{NotebookOutput::TextKind::stream, withoutTerminalEscapes(*text),
                                                               readString(member(&value, "name"))}});
            reading.charged = n;
        } else {
            reading.entries.push_back(failure(id, "stream 输出超过安全显示预算（" + decimal(n) + " 字节）"));
        }
        return reading;
    }
    // Any other output type is withheld whole and named with its size instead of being read.
    if (*type != "display_data" && *type != "execute_result") {
        reading.entries.push_back(
            blocked(id, "已拦截 " + *type + " 输出（约 " + decimal(approximateSize(value)) + " 字节）"));
        return reading;
    }
    const json* data = member(&value, "data");
    if (data == nullptr || !data->is_object()) {
        reading.entries.push_back(failure(id, "MIME 输出缺少 data 字典"));
        return reading;
    }
    bool shown = false;
    // PNG is tried before JPEG, and the first image that decodes within budget is the only one
    // shown. A JPEG beside a shown PNG is neither displayed nor listed as withheld. An image that
    // fails a check adds a Failure, and the loop moves on to the next type.
    for (const std::string mimeType : {"image/png", "image/jpeg"}) {
        const std::optional<std::string> encoded = readText(member(data, mimeType));
        if (!encoded) continue;
        const std::string entryID = id + "-" + mimeType;
        const auto e = static_cast<std::int64_t>(encoded->size());
        // The encoded length is checked first, so an oversized string never gets a decoded buffer
        // allocated.
        if (e > budgets.maximumEncodedImageBytes) {
            reading.entries.push_back(failure(entryID, mimeType + " 超过编码预算（" + decimal(e) + " 字节）"));
            continue;
        }
        std::optional<std::vector<std::uint8_t>> bytes = decodeBase64(*encoded);
        if (!bytes) {
            reading.entries.push_back(failure(entryID, mimeType + " Base64 已损坏"));
            continue;
        }
        const auto d = static_cast<std::int64_t>(bytes->size());
        // Only the decoded size counts against the shared allowance.
        if (d > budgets.maximumDecodedImageBytes || d > allowance) {
            reading.entries.push_back(failure(entryID, mimeType + " 超过解码预算（" + decimal(d) + " 字节）"));
            continue;
        }
        reading.entries.push_back({entryID, NotebookOutput::Image{mimeType, std::move(*bytes), displaySize(value, mimeType)}});
        reading.charged = d;
        shown = true;
        break;
    }
    // text/plain is a fallback, used only when no image was shown.
    if (!shown) {
        if (const std::optional<std::string> text = readText(member(data, "text/plain"))) {
            const auto n = static_cast<std::int64_t>(text->size());
            if (n > allowance || n > budgets.maximumTextOutputBytes) {
                reading.entries.push_back(failure(id + "-text-plain", "text/plain 超过安全显示预算（" + decimal(n) + " 字节）"));
            } else {
                reading.entries.push_back({id + "-text-plain", NotebookOutput::Text{NotebookOutput::TextKind::plain, *text, std::nullopt}});
                reading.charged = n;
                shown = true;
            }
        }
    }
    std::vector<std::string> withheld;
    // Every key except the three readable types is named, even when a readable representation was
    // shown.
    for (const auto& [key, _] : data->items()) {
        if (key != "text/plain" && key != "image/png" && key != "image/jpeg") withheld.push_back(key);
    }
    // UTF-8 byte order is Unicode code point order.
    std::sort(withheld.begin(), withheld.end());
    // Indices follow the sorted order, so entry ids do not depend on key order.
    for (std::size_t j = 0; j < withheld.size(); ++j) {
        reading.entries.push_back(blocked(id + "-blocked-" + std::to_string(j),
                                          "已拦截主动或未知 MIME：" + withheld[j] + "（约 " +
                                              decimal(approximateSize((*data)[withheld[j]])) + " 字节）"));
    }
    // Reached when data held only readable types and none was displayed, an empty data object
    // included; any Failure entries already added stay in front of this one.
    if (withheld.empty() && !shown) reading.entries.push_back(blocked(id, "该 MIME bundle 没有可安全显示的表示"));
    return reading;
}

// Running figures shared by every readCell call of one parse; each is compared against its
// notebook-wide budget as it grows.
struct Totals {
    std::int64_t sourceBytes = 0;
    std::int64_t outputs = 0;
    std::int64_t charged = 0;
};

// Source-size and output-count budgets throw; a non-object cell or too many outputs in one cell
// become Failure entries instead.
NotebookCell readCell(const json& entry, std::int64_t i, const NotebookBudgets& budgets, Totals& totals,
                      const NotebookCancellation& isCancelled) {
    const std::string index = std::to_string(i);
    NotebookCell cell;
    if (!entry.is_object()) {
        cell.id = "cell-" + index;
        // A malformed cell still takes its index, so the ids and error numbers of later cells keep
        // matching their position.
        cell.outputs.push_back(failure("cell-" + index + "-invalid", "该 cell 结构损坏，已跳过"));
        return cell;
    }
    // A missing or unreadable source counts as empty.
    cell.source = readText(member(&entry, "source")).value_or(std::string());
    const auto sourceBytes = static_cast<std::int64_t>(cell.source.size());
    if (sourceBytes > budgets.maximumSourceBytesPerCell) {
        throw NotebookParserError::sourceTooLarge(i, budgets.maximumSourceBytesPerCell);
    }
    totals.sourceBytes += sourceBytes;
    if (totals.sourceBytes > budgets.maximumTotalSourceBytes) {
        throw NotebookParserError::totalSourceTooLarge(budgets.maximumTotalSourceBytes);
    }
    if (const std::optional<std::string> kind = readString(member(&entry, "cell_type"))) {
        // An unrecognised cell_type, or the literal "unknown", gives Kind::unknown; a missing one
        // leaves the default.
        cell.kind = notebookCellKind(*kind).value_or(NotebookCell::Kind::unknown);
    }
    const json* count = member(&entry, "execution_count");
    // A numeric count is kept as a number, truncated by readNumber, and a string count as text;
    // null or anything else leaves none.
    if (const std::optional<std::int64_t> number = readNumber(count)) {
        cell.executionCount = *number;
    } else if (const std::optional<std::string> text = readString(count)) {
        cell.executionCount = *text;
    }
    const json* outputs = member(&entry, "outputs");
    if (outputs != nullptr && outputs->is_array()) {
        // A negative per-cell budget is treated as 0, so every output is cut and only the limit
        // Failure remains.
        const std::size_t perCell = static_cast<std::size_t>(std::max<std::int64_t>(budgets.maximumOutputsPerCell, 0));
        std::size_t readable = outputs->size();
        // Cutting outputs within one cell is only a placeholder, while the notebook-wide output
        // count below throws.
        if (readable > perCell) {
            cell.outputs.push_back(failure("cell-" + index + "-outputs-limit", "该 cell 输出过多，已按安全预算截断"));
            readable = perCell;
        }
        for (std::size_t k = 0; k < readable; ++k) {
            // Polls on the first output and on every 32nd after it.
            if (k % 32 == 0) pollNotebook(isCancelled);
            if (++totals.outputs > budgets.maximumOutputs) throw NotebookParserError::tooManyOutputs(budgets.maximumOutputs);
            const std::string outputID = "cell-" + index + "-output-" + std::to_string(k);
            OutputReading reading =
                readOutput((*outputs)[k], outputID, budgets.maximumTotalDecodedOutputBytes - totals.charged, budgets);
            for (NotebookOutput& output : reading.entries) cell.outputs.push_back(std::move(output));
            totals.charged += reading.charged;
        }
    }
    const std::string id = trimmed(readString(member(&entry, "id")).value_or(std::string()));
    // The index suffix keeps ids distinct when cells repeat or omit one: a cell with id " ab " at
    // index 3 becomes "ab-3", and one without an id becomes "cell-3".
    cell.id = id.empty() ? "cell-" + index : id + "-" + index;
    return cell;
}

// A string over 1024 bytes is dropped entirely, not cut.
std::optional<std::string> boundedString(const json* object, std::string_view key) {
    std::optional<std::string> value = readString(member(object, key));
    if (value && value->size() > 1'024) return std::nullopt;
    return value;
}

// The text content of a Markdown tree without its markup, blocks separated by line breaks.
std::string plainTextOf(cmark_node* document) {
    std::string text;
    // Adds a break only when the text does not already end in one, so nested blocks that close
    // together give a single break.
    const auto breakLine = [&] {
        if (!text.empty() && text.back() != '\n') text.push_back('\n');
    };
    // The iterator is freed on every exit path, including an exception thrown by the string
    // appends.
    const std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> walk(cmark_iter_new(document), cmark_iter_free);
    cmark_iter* iterator = walk.get();
    for (cmark_event_type event; (event = cmark_iter_next(iterator)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iterator);
        const cmark_node_type type = cmark_node_get_type(node);
        const char* literal = nullptr;
        switch (type) {
            case CMARK_NODE_TEXT:
            case CMARK_NODE_CODE:
            case CMARK_NODE_HTML_INLINE:
                literal = cmark_node_get_literal(node);
                break;
            case CMARK_NODE_CODE_BLOCK:
            case CMARK_NODE_HTML_BLOCK:
                breakLine();
                literal = cmark_node_get_literal(node);
                break;
            case CMARK_NODE_SOFTBREAK:
            case CMARK_NODE_LINEBREAK:
                text.push_back('\n');
                break;
            default:
                break;
        }
        // Taking literals only when the event is not an exit keeps a node's literal from being
        // appended twice.
        if (literal != nullptr && event != CMARK_EVENT_EXIT) text += literal;
        const bool isBlock = (type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK;
        // Each block adds a line break as it closes.
        if (!isBlock || event != CMARK_EVENT_EXIT) continue;
        // The cells of a table row stay on one line, apart.
        if (cmark_node_get_type_string(node) == std::string_view("table_cell")) {
            // A tab follows every cell but the last in its row; the row's own exit then breaks the
            // line.
            if (cmark_node_next(node) != nullptr) text.push_back('\t');
        } else {
            breakLine();
        }
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // The trailing breaks were trimmed, so the text never ends in a newline.
    return text;
}

// The text of a Markdown cell, or none where the cell is refused (past what its budget allows, or for
// want of memory, which leaves the parse and the text made so far as it unwinds) and shown as
// written. The tree is only read, so it lives in memory of its own that goes at once: a notebook
// may refuse hundreds of cells, and each freed node by node would leave the heap in pieces under
// the next one.
std::optional<std::string> markdownPlainText(const std::string& source, MarkdownParseBudget& budget) {
    static constexpr std::array<const char*, 4> extensions{"table", "strikethrough", "autolink", "tasklist"};
    try {
        std::string text;
        // A false return means the parse was refused under the budget, and the cell is shown as
        // its source.
        if (!MarkdownParse::read(source, CMARK_OPT_DEFAULT, extensions, budget,
                                 [&](cmark_node* document) { text = plainTextOf(document); })) {
            return std::nullopt;
        }
        return text;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace

// Any value other than stream maps to "plain".
std::string_view rawValue(NotebookOutput::TextKind kind) { return kind == NotebookOutput::TextKind::stream ? "stream" : "plain"; }

// The inverse of rawValue; matching is exact and case-sensitive.
std::optional<NotebookOutput::TextKind> notebookTextKind(std::string_view raw) {
    if (raw == "stream") return NotebookOutput::TextKind::stream;
    if (raw == "plain") return NotebookOutput::TextKind::plain;
    return std::nullopt;
}

std::string_view rawValue(NotebookCell::Kind kind) {
    switch (kind) {
        case NotebookCell::Kind::markdown: return "markdown";
        case NotebookCell::Kind::code: return "code";
        case NotebookCell::Kind::raw: return "raw";
        case NotebookCell::Kind::unknown: return "unknown";
    }
    // Reached only for values outside the enumerators, such as an integer cast to Kind.
    return "unknown";
}

// Because "unknown" is in the list, a cell_type of "unknown" maps back to Kind::unknown.
std::optional<NotebookCell::Kind> notebookCellKind(std::string_view raw) {
    for (const auto kind : {NotebookCell::Kind::markdown, NotebookCell::Kind::code, NotebookCell::Kind::raw, NotebookCell::Kind::unknown}) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

// Each factory fills kind, limit and detail, which alone decide equality; the message only feeds
// what().
NotebookParserError NotebookParserError::fileTooLarge(std::int64_t limit) {
    return {Kind::fileTooLarge, limit, std::nullopt, "Notebook 超过文件预算（上限 " + decimal(limit) + " 字节）"};
}
NotebookParserError NotebookParserError::excessiveJSONDepth(std::int64_t limit) {
    return {Kind::excessiveJSONDepth, limit, std::nullopt, "Notebook JSON 嵌套过深（上限 " + decimal(limit) + " 层）"};
}
// A missing version gets its own message; a present version is kept in detail.
NotebookParserError NotebookParserError::unsupportedVersion(std::optional<std::int64_t> version) {
    return {Kind::unsupportedVersion, std::nullopt, version,
            version ? "不支持 Notebook v" + decimal(*version) + "，当前仅支持 v4" : std::string("Notebook 缺少 nbformat 版本")};
}
NotebookParserError NotebookParserError::tooManyCells(std::int64_t limit) {
    return {Kind::tooManyCells, limit, std::nullopt, "Notebook cell 数超过预算（上限 " + decimal(limit) + "）"};
}
// detail holds the 0-based cell index, while the message shows cell + 1.
NotebookParserError NotebookParserError::sourceTooLarge(std::int64_t cell, std::int64_t limit) {
    return {Kind::sourceTooLarge, limit, cell,
            "第 " + decimal(cell + 1) + " 个 cell 源码超过预算（上限 " + decimal(limit) + " 字节）"};
}
NotebookParserError NotebookParserError::totalSourceTooLarge(std::int64_t limit) {
    return {Kind::totalSourceTooLarge, limit, std::nullopt, "Notebook 源码总量超过预算（上限 " + decimal(limit) + " 字节）"};
}
NotebookParserError NotebookParserError::tooManyOutputs(std::int64_t limit) {
    return {Kind::tooManyOutputs, limit, std::nullopt, "Notebook 输出数超过预算（上限 " + decimal(limit) + "）"};
}
NotebookParserError NotebookParserError::emptyFile() { return {Kind::emptyFile, std::nullopt, std::nullopt, "Notebook 文件为空"}; }
NotebookParserError NotebookParserError::invalidJSON() {
    return {Kind::invalidJSON, std::nullopt, std::nullopt, "Notebook 不是有效的 JSON"};
}
NotebookParserError NotebookParserError::missingCells() {
    return {Kind::missingCells, std::nullopt, std::nullopt, "Notebook 缺少 cells 数组"};
}

// The displayed source comes first, so a Markdown cell is searched by its plain text, not its
// markup; image, blocked and failure entries add nothing.
std::vector<std::string> PreparedNotebookCell::searchableTexts() const {
    std::vector<std::string> texts{displayedSource};
    for (const NotebookOutput& output : cell.outputs) {
        if (const auto* text = std::get_if<NotebookOutput::Text>(&output.content)) texts.push_back(text->text);
    }
    return texts;
}

// The checks run cheapest first: empty input, file size, bracket depth, then the full parse.
// Cancellation is polled once before the parse and every 32 cells.
NotebookDocument NotebookParser::parse(std::string_view data, const NotebookBudgets& budgets, const NotebookCancellation& isCancelled) {
    if (data.empty()) throw NotebookParserError::emptyFile();
    if (static_cast<std::int64_t>(data.size()) > budgets.maximumFileBytes) {
        throw NotebookParserError::fileTooLarge(budgets.maximumFileBytes);
    }
    if (!depthWithin(data, budgets.maximumJSONDepth)) throw NotebookParserError::excessiveJSONDepth(budgets.maximumJSONDepth);
    pollNotebook(isCancelled);
    // Passing false turns off exceptions, so malformed JSON yields a discarded value, which the
    // next line checks.
    json root = json::parse(data, nullptr, false);
    if (root.is_discarded() || !root.is_object()) throw NotebookParserError::invalidJSON();
    const std::optional<std::int64_t> version = readNumber(member(&root, "nbformat"));
    // Only major version 4 is read; a float such as 4.5 truncates to 4 and passes.
    if (!version || *version != 4) throw NotebookParserError::unsupportedVersion(version);
    const json* cells = member(&root, "cells");
    if (cells == nullptr || !cells->is_array()) throw NotebookParserError::missingCells();
    // The cell count is checked before the reserve below, so the reserve stays bounded.
    if (static_cast<std::int64_t>(cells->size()) > budgets.maximumCells) {
        throw NotebookParserError::tooManyCells(budgets.maximumCells);
    }
    NotebookDocument document;
    document.cells.reserve(cells->size());
    Totals totals;
    for (std::size_t i = 0; i < cells->size(); ++i) {
        if (i % 32 == 0) pollNotebook(isCancelled);
        document.cells.push_back(readCell((*cells)[i], static_cast<std::int64_t>(i), budgets, totals, isCancelled));
    }
    // A missing or non-numeric minor version becomes 0; formatMajor keeps its default of 4, the
    // only version accepted.
    document.formatMinor = readNumber(member(&root, "nbformat_minor")).value_or(0);
    const json* metadata = member(&root, "metadata");
    // member tolerates a missing metadata or kernelspec object, so each field is then simply
    // absent.
    const json* kernelspec = member(metadata, "kernelspec");
    document.metadata.kernelName = boundedString(kernelspec, "name");
    document.metadata.kernelDisplayName = boundedString(kernelspec, "display_name");
    document.metadata.languageName = boundedString(member(metadata, "language_info"), "name");
    document.sourceUTF8Bytes = totals.sourceBytes;
    document.decodedOutputBytes = totals.charged;
    return document;
}

// Copies the whole notebook into the result; cells are prepared in order, and their outputs are
// left untouched.
PreparedNotebookDocument PreparedNotebookBuilder::prepare(const NotebookDocument& notebook, const NotebookCancellation& isCancelled) {
    PreparedNotebookDocument prepared{notebook, {}};
    prepared.cells.reserve(notebook.cells.size());
    // The Markdown cells are one document to the parse: what the notebook holds at once stays within
    // what one text of their size may hold. A cell is parsed on its own, with what a text of its
    // own size may hold and no more than the notebook has left; its tree is gone before the next
    // cell is parsed, refused or not, so the notebook keeps only what the cell shows. A refused
    // cell then takes nothing from the cells after it, however many there are.
    std::size_t markdownBytes = 0;
    for (const NotebookCell& cell : notebook.cells) {
        if (cell.kind == NotebookCell::Kind::markdown) markdownBytes += cell.source.size();
    }
    // The shared budget is sized from Markdown bytes alone; code and raw cells neither count
    // toward it nor spend from it.
    MarkdownParseBudget budget(markdownBytes);
    for (std::size_t i = 0; i < notebook.cells.size(); ++i) {
        if (i % 32 == 0) pollNotebook(isCancelled);
        const NotebookCell& cell = notebook.cells[i];
        std::string displayed = cell.source;
        if (cell.kind == NotebookCell::Kind::markdown) {
            // part derives this cell's budget from its source size; spend is then given the length
            // of whatever is displayed, whether the plain text or the source of a refused cell.
            MarkdownParseBudget cellBudget = budget.part(cell.source.size());
            if (std::optional<std::string> plain = markdownPlainText(cell.source, cellBudget)) displayed = std::move(*plain);
            budget.spend(displayed.size());
        }
        prepared.cells.push_back({cell, std::move(displayed)});
    }
    return prepared;
}

}  // namespace lirvex
