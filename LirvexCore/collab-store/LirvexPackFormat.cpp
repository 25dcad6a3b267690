/*
 * Converts the pack's records between their in-memory rows and JSON, and builds the pack's errors.
 * Every error is a LirvexPackError whose message names the pack file where it can. Field readers
 * throw a decoding error with no file name, and `decodeWhole`, `decodeLines` and `decodeDocs`
 * catch it and rethrow it with the file (and the line, for line files). Writing mirrors reading:
 * an optional field that is absent is omitted, and a missing key or a JSON null reads back as
 * absent. Times must be finite in both directions. Messages and actions are stored one JSON object
 * per line, while docs and the manifest are each a single JSON value.
 */
#include "LirvexCore/collab-store/LirvexPackFormat.h"

#include "LirvexCore/collab-store/internal/CollabLedger.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/FileOperations.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <limits>

namespace lirvex {

// A NUL cannot be shown in a message, so it is replaced by the two visible characters
// backslash-zero. The name is also kept as the error's detail.
LirvexPackError LirvexPackError::invalidName(const std::string& name) {
    std::string shown;
    for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return {Kind::invalidName, "行李箱名称不能含有 “/”、“..” 或空字符：" + shown, shown};
}

// An ELOOP from the link-refusing reads is given its own reason stating that a symbolic link is
// not followed, in place of the generic errno text.
LirvexPackError LirvexPackError::unreadable(const std::string& file, int errorNumber) {
    std::string reason = FileOperations::errorDescription(errorNumber);
    if (errorNumber == ELOOP) reason = "是符号链接，不跟随";
    return {Kind::unreadable, "读不出行李箱文件 " + file + "：" + reason, reason, errorNumber};
}

// This is reported under the unreadable kind but without an errno, since it comes from a file-type
// check rather than a failed call.
LirvexPackError LirvexPackError::notRegularFile(const std::string& file) {
    std::string reason = "不是普通文件";
    return {Kind::unreadable, "读不出行李箱文件 " + file + "：" + reason, reason};
}

LirvexPackError LirvexPackError::tooLarge(const std::string& file, std::uint64_t budget) {
    std::string reason = "超过 " + std::to_string(budget) + " 字节的上限";
    return {Kind::tooLarge, "行李箱文件 " + file + " " + reason, reason};
}

// An empty file name yields a message without one; this is the form the field readers throw before
// a decoder adds the file.
LirvexPackError LirvexPackError::decodingFailed(const std::string& file, const std::string& detail) {
    std::string message = file.empty() ? "行李箱数据无法解析：" + detail : "行李箱文件 " + file + " 无法解析：" + detail;
    return {Kind::decodingFailed, std::move(message), detail};
}

LirvexPackError LirvexPackError::encodingFailed(const std::string& detail) {
    return {Kind::encodingFailed, "无法写成行李箱数据：" + detail, detail};
}

LirvexPackError LirvexPackError::writeFailed(const std::string& file, const std::string& reason) {
    return {Kind::writeFailed, "写不了行李箱文件 " + file + "：" + reason, reason};
}

namespace LirvexPack {
namespace {

using nlohmann::json;

// The file is left empty on purpose: the caller's catch rethrows using only `detail()`, adding the
// file name and line.
[[noreturn]] void invalid(const std::string& detail) { throw LirvexPackError::decodingFailed("", detail); }

// --- Reading fields. A null reads like a missing key.

const json* field(const json& object, const char* key) {
    // A present key holding null returns nullptr, just like a missing key, so optional fields
    // written as null decode as absent.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const json& required(const json& object, const char* key) {
    const json* value = field(object, key);
    if (!value) invalid(std::string("缺少字段 “") + key + "”");
    return *value;
}

[[noreturn]] void wrongType(const char* key, const char* expected) {
    invalid(std::string("字段 “") + key + "” 应当是" + expected);
}

std::string textValue(const json& value, const char* key) {
    if (!value.is_string()) wrongType(key, "文本");
    return value.get<std::string>();
}

std::string requiredText(const json& object, const char* key) { return textValue(required(object, key), key); }

std::optional<std::string> optionalText(const json& object, const char* key) {
    const json* value = field(object, key);
    if (!value) return std::nullopt;
    return textValue(*value, key);
}

// Any number that `exactInt64` cannot turn into an int64 is reported as a type error. A string,
// even one that looks like digits, is refused outright.
std::int64_t integerValue(const json& value, const char* key) {
    auto integer = value.is_number() ? exactInt64(value) : std::nullopt;
    if (!integer) wrongType(key, " 64 位整数");
    return *integer;
}

std::int64_t requiredInteger(const json& object, const char* key) { return integerValue(required(object, key), key); }

// Both integers and floats are accepted as seconds. A non-finite value is refused, matching `time`
// on the writing side.
double requiredTime(const json& object, const char* key) {
    const json& value = required(object, key);
    if (!value.is_number()) wrongType(key, "数字");
    double seconds = value.get<double>();
    if (!std::isfinite(seconds)) wrongType(key, "有限的数字");
    return seconds;
}

// The key must be present. A single non-string element fails the whole list rather than being
// skipped.
std::vector<std::string> textList(const json& object, const char* key) {
    const json& value = required(object, key);
    if (!value.is_array()) wrongType(key, "文本数组");
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) wrongType(key, "文本数组");
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

void requireObject(const json& value) {
    if (!value.is_object()) invalid("不是 JSON 对象");
}

// --- Writing fields.

// Texts that are not UTF-8 (the database keeps whatever bytes it was given) are written with
// U+FFFD in their place, so that every file of a pack is UTF-8.
json text(const std::string& value) {
    if (Unicode::isValidUTF8(value)) return value;
    return Unicode::toUTF8(Unicode::toUTF16(value));
}

void putText(json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = text(*value);
}

// Writing stops with encodingFailed, since a non-finite time would otherwise produce a record that
// `requiredTime` refuses on reading.
json time(double seconds, const char* key) {
    if (!std::isfinite(seconds)) throw LirvexPackError::encodingFailed(std::string("字段 “") + key + "” 不是有限的数字");
    return seconds;
}

// --- Whole texts.

void requireUTF8(std::string_view bytes, std::string_view file) {
    if (!Unicode::isValidUTF8(bytes)) throw LirvexPackError::decodingFailed(std::string(file), "不是有效的 UTF-8 文本");
}

// `where` is a line label when called for a line file and empty for whole files, so the message
// points at the bad line.
json parse(std::string_view bytes, std::string_view file, const std::string& where) {
    auto value = CollabLedger::parseJSON(bytes);
    if (!value) throw LirvexPackError::decodingFailed(std::string(file), where + "不是有效的 JSON");
    return std::move(*value);
}

template <class Record>
Record decodeWhole(std::string_view bytes, std::string_view file) {
    requireUTF8(bytes, file);
    json value = parse(bytes, file, "");
    try {
        return value.get<Record>();
    } catch (const LirvexPackError& error) {
        throw LirvexPackError::decodingFailed(std::string(file), error.detail());
    }
}

// Each newline-separated line is decoded as one record. The optional `check` runs on each record
// as soon as it is decoded, and any reason it returns aborts the whole decode.
template <class Record>
std::vector<Record> decodeLines(std::string_view bytes, std::string_view file, const RecordCheck<Record>& check) {
    requireUTF8(bytes, file);
    std::vector<Record> records;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    // Using `<=` lets a final line without a trailing newline still be read. For "a\n" the last
    // pass sees an empty segment at offset 2 and skips it.
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        ++lineNumber;
        std::string_view line = bytes.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        std::string where = "第 " + std::to_string(lineNumber) + " 行";
        json value = parse(line, file, where);
        try {
            records.push_back(value.get<Record>());
        } catch (const LirvexPackError& error) {
            throw LirvexPackError::decodingFailed(std::string(file), where + "：" + error.detail());
        }
        if (check) {
            if (auto reason = check(records.back())) {
                throw LirvexPackError::decodingFailed(std::string(file), where + "：" + *reason);
            }
        }
    }
    return records;
}

// Every record is followed by a newline, including the last one, which the reader accepts as a
// trailing empty line.
template <class Record>
std::string encodeLinesOf(const std::vector<Record>& records) {
    std::string out;
    for (const auto& record : records) {
        out += encode(record);
        out += '\n';
    }
    return out;
}

}  // namespace

// --- Records. Each is built aside and handed over whole: an encoding failure half-way must not
// leave a half-made value in the caller's (which nlohmann may be constructing at that moment).

void to_json(json& result, const MessageRow& row) {
    // Optional fields go through `putText`, so an absent value leaves no key at all rather than
    // writing a null.
    json object = json::object();
    object["id"] = text(row.id);
    object["taskID"] = text(row.taskID);
    putText(object, "docID", row.docID);
    putText(object, "threadID", row.threadID);
    putText(object, "roundID", row.roundID);
    object["authorKind"] = text(row.authorKind);
    putText(object, "authorName", row.authorName);
    putText(object, "authorClient", row.authorClient);
    object["body"] = text(row.body);
    putText(object, "anchorJSON", row.anchorJSON);
    object["state"] = text(row.state);
    // A non-finite creation time throws here and the whole row is not produced.
    object["createdAt"] = time(row.createdAt, "createdAt");
    putText(object, "replyTo", row.replyTo);
    result = std::move(object);
}

// The braced list is evaluated left to right, so the first field in member order that is missing
// or mistyped is the one reported.
void from_json(const json& object, MessageRow& row) {
    requireObject(object);
    row = MessageRow{requiredText(object, "id"),
                     requiredText(object, "taskID"),
                     optionalText(object, "docID"),
                     optionalText(object, "threadID"),
                     optionalText(object, "roundID"),
                     requiredText(object, "authorKind"),
                     optionalText(object, "authorName"),
                     optionalText(object, "authorClient"),
                     requiredText(object, "body"),
                     optionalText(object, "anchorJSON"),
                     requiredText(object, "state"),
                     requiredTime(object, "createdAt"),
                     optionalText(object, "replyTo")};
}

void to_json(json& result, const ActionRow& row) {
    json object = json::object();
    object["id"] = text(row.id);
    object["taskID"] = text(row.taskID);
    object["seq"] = row.seq;
    object["kind"] = text(row.kind);
    putText(object, "messageID", row.messageID);
    putText(object, "payloadJSON", row.payloadJSON);
    putText(object, "dedupeKey", row.dedupeKey);
    object["createdAt"] = time(row.createdAt, "createdAt");
    putText(object, "actorSessionID", row.actorSessionID);
    putText(object, "provider", row.provider);
    putText(object, "causationID", row.causationID);
    // The version is written only when present, as an integer.
    if (row.schemaVersion) object["schemaVersion"] = *row.schemaVersion;
    result = std::move(object);
}

void from_json(const json& object, ActionRow& row) {
    requireObject(object);
    std::optional<std::int32_t> schemaVersion;
    // The version is checked before the other fields, so an out-of-range value is reported even if
    // other fields are also bad.
    if (const json* value = field(object, "schemaVersion")) {
        // The store keeps the version in 32 bits; a wider one is refused rather than cut.
        std::int64_t version = integerValue(*value, "schemaVersion");
        // For example, 2147483648 fits in int64 but is refused here instead of wrapping to a
        // negative number.
        if (version < std::numeric_limits<std::int32_t>::min() || version > std::numeric_limits<std::int32_t>::max()) {
            wrongType("schemaVersion", " 32 位整数");
        }
        schemaVersion = static_cast<std::int32_t>(version);
    }
    row = ActionRow{requiredText(object, "id"),
                    requiredText(object, "taskID"),
                    requiredInteger(object, "seq"),
                    requiredText(object, "kind"),
                    optionalText(object, "messageID"),
                    optionalText(object, "payloadJSON"),
                    optionalText(object, "dedupeKey"),
                    requiredTime(object, "createdAt"),
                    optionalText(object, "actorSessionID"),
                    optionalText(object, "provider"),
                    optionalText(object, "causationID"),
                    schemaVersion};
}

void to_json(json& result, const Manifest& manifest) {
    auto texts = [](const std::vector<std::string>& values) {
        json list = json::array();
        for (const auto& value : values) list.push_back(text(value));
        return list;
    };
    json object = json::object();
    object["version"] = manifest.version;
    object["exportedAt"] = time(manifest.exportedAt, "exportedAt");
    object["device"] = text(manifest.device);
    object["taskIDs"] = texts(manifest.taskIDs);
    object["docIDs"] = texts(manifest.docIDs);
    result = std::move(object);
}

void from_json(const json& object, Manifest& manifest) {
    requireObject(object);
    // Any whole number is a version; one too large for 64 bits is simply newer than ours.
    const json& version = required(object, "version");
    std::int64_t number = 0;
    // An unsigned value above the int64 maximum is clamped to that maximum, so a manifest with
    // version 18446744073709551615 reads as INT64_MAX.
    if (version.is_number_unsigned() && version.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
        number = std::numeric_limits<std::int64_t>::max();
    } else if (version.is_number_float() && std::isfinite(version.get<double>()) &&
               version.get<double>() == std::trunc(version.get<double>()) && version.get<double>() >= 9223372036854775808.0) {
        // A whole float at or above 2^63, such as 1e19, is clamped in the same way. Fractions,
        // negatives and other numbers go to `integerValue`, which rejects what it cannot represent
        // exactly.
        number = std::numeric_limits<std::int64_t>::max();
    } else {
        number = integerValue(version, "version");
    }
    manifest = Manifest{number, requiredTime(object, "exportedAt"), requiredText(object, "device"),
                        textList(object, "taskIDs"), textList(object, "docIDs")};
}

// `bytes` is written as a plain JSON integer, the same as `genNo`.
void to_json(json& result, const DocEntry::Generation& generation) {
    json object = json::object();
    object["genNo"] = generation.genNo;
    object["sha256Hex"] = text(generation.sha256Hex);
    object["timestamp"] = time(generation.timestamp, "timestamp");
    object["source"] = text(generation.source);
    putText(object, "changeID", generation.changeID);
    object["bytes"] = generation.bytes;
    result = std::move(object);
}

void from_json(const json& object, DocEntry::Generation& generation) {
    requireObject(object);
    generation = DocEntry::Generation{requiredInteger(object, "genNo"),    requiredText(object, "sha256Hex"),
                                      requiredTime(object, "timestamp"),   requiredText(object, "source"),
                                      optionalText(object, "changeID"),    requiredInteger(object, "bytes")};
}

void to_json(json& result, const DocEntry& entry) {
    json object = json::object();
    object["docID"] = text(entry.docID);
    object["path"] = text(entry.path);
    putText(object, "lastSHA256Hex", entry.lastSHA256Hex);
    json generations = json::array();
    for (const auto& generation : entry.generations) generations.push_back(generation);
    object["generations"] = std::move(generations);
    result = std::move(object);
}

void from_json(const json& object, DocEntry& entry) {
    requireObject(object);
    // Generations are decoded before the docID and path, so a bad generation is reported ahead of
    // a missing path.
    const json& list = required(object, "generations");
    if (!list.is_array()) wrongType("generations", "数组");
    std::vector<DocEntry::Generation> generations;
    generations.reserve(list.size());
    for (const auto& element : list) generations.push_back(element.get<DocEntry::Generation>());
    entry = DocEntry{requiredText(object, "docID"), requiredText(object, "path"), optionalText(object, "lastSHA256Hex"),
                     std::move(generations)};
}

std::string encode(const MessageRow& row) { return JSONWriter::write(json(row)); }
std::string encode(const ActionRow& row) { return JSONWriter::write(json(row)); }
std::string encode(const Manifest& manifest) { return JSONWriter::write(json(manifest)); }

// Unlike messages and actions, the docs file holds all entries in one JSON array.
std::string encode(const std::vector<DocEntry>& docs) {
    json list = json::array();
    for (const auto& entry : docs) list.push_back(entry);
    return JSONWriter::write(list);
}

Manifest decodeManifest(std::string_view bytes, std::string_view file) { return decodeWhole<Manifest>(bytes, file); }

// An empty array gives an empty list. A top-level value that is not an array is refused before any
// entry is read.
std::vector<DocEntry> decodeDocs(std::string_view bytes, std::string_view file) {
    requireUTF8(bytes, file);
    json value = parse(bytes, file, "");
    if (!value.is_array()) throw LirvexPackError::decodingFailed(std::string(file), "不是 JSON 数组");
    std::vector<DocEntry> docs;
    docs.reserve(value.size());
    try {
        for (const auto& element : value) docs.push_back(element.get<DocEntry>());
    } catch (const LirvexPackError& error) {
        throw LirvexPackError::decodingFailed(std::string(file), error.detail());
    }
    return docs;
}

std::string encodeLines(const std::vector<MessageRow>& rows) { return encodeLinesOf(rows); }
std::string encodeLines(const std::vector<ActionRow>& rows) { return encodeLinesOf(rows); }

std::vector<MessageRow> decodeMessageLines(std::string_view bytes, std::string_view file,
                                           const RecordCheck<MessageRow>& check) {
    return decodeLines<MessageRow>(bytes, file, check);
}

std::vector<ActionRow> decodeActionLines(std::string_view bytes, std::string_view file,
                                         const RecordCheck<ActionRow>& check) {
    return decodeLines<ActionRow>(bytes, file, check);
}

}  // namespace LirvexPack
}  // namespace lirvex
