/*
 * Shared helpers for the annotation store: turning annotation rows into Annotation values and
 * back, running statements, and building SQL fragments. decodeAnnotation reads a row by fixed
 * column position, following Column, and insertAnnotation writes the same twenty columns in that
 * order, so the two must stay in step. A selection scope keeps its anchor in separate columns,
 * while element and region anchors are stored as JSON in anchor_json and attachments as a JSON
 * array.
 */
#include "LirvexCore/annotations/internal/AnnotationStoreRows.h"

#include "LirvexCore/annotations/internal/AnnotationCoding.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/URL.h"
#include "LirvexCore/foundation/UUID.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace lirvex::annotation_rows {

// Gives the canonical form when the text parses as a UUID and the text unchanged otherwise, so a
// malformed ID simply matches nothing.
std::string identifierText(std::string_view id) { return UUID::canonical(id).value_or(std::string(id)); }

// Clamps to at least 1: a limit of 0 or -5 becomes 1. This avoids both an empty result on request
// and SQLite's reading of a negative LIMIT as no limit.
std::int64_t boundLimit(std::int64_t limit) { return std::max<std::int64_t>(limit, 1); }

// Runs a statement to the end and discards any rows. An SQLiteError from preparing, binding or
// stepping becomes writeFailed with its message. When `changes` is given, it receives db.changes()
// after the last step.
StoreResult execute(SQLiteDatabase& db, std::string_view sql, const Binder& bind, std::int64_t* changes) {
    try {
        SQLiteStatement statement = db.prepare(sql);
        if (bind) bind(statement);
        while (statement.step()) {
        }
        if (changes) *changes = db.changes();
        return Unit{};
    } catch (const SQLiteError& error) {
        return failure(AnnotationStoreError::writeFailed(error.what()));
    }
}

// Rows that decodeAnnotation rejects are skipped, so a malformed row shortens the result instead
// of failing it.
std::vector<Annotation> fetchAnnotations(SQLiteDatabase& db, std::string_view sql, const Binder& bind) {
    std::vector<Annotation> annotations;
    readRows(db, sql, [&](SQLiteStatement& s) { if (bind) bind(s); }, [&](const SQLiteStatement& row) {
        if (auto annotation = decodeAnnotation(row)) annotations.push_back(std::move(*annotation));
    });
    return annotations;
}

namespace {

// The column positions decodeAnnotation expects for a whole annotations row. They follow the same
// order as insertAnnotation's column list.
enum Column {
    id,
    docFileID,
    docPath,
    scope,
    quote,
    anchorLocation,
    anchorLength,
    anchorPrefix,
    anchorSuffix,
    anchorLine,
    instruction,
    agent,
    createdAt,
    updatedAt,
    state,
    action,
    anchorJSONColumn,
    attachmentsJSON,
    anchorPage,
    anchorContainer,
};

// A missing or unparsable anchor gives nullopt, which makes decodeAnnotation drop the whole row.
template <class Anchor>
std::optional<Anchor> decodeAnchor(const std::optional<std::string>& json) {
    if (!json) return std::nullopt;
    try {
        return annotation_coding::parse(*json).get<Anchor>();
    } catch (const AnnotationDecodingError&) {
        return std::nullopt;
    }
}

// All or nothing: a value that is not an array, or any element that is not a string, yields no
// attachments rather than a partial list.
std::vector<std::string> decodeAttachments(const std::optional<std::string>& json) {
    if (!json) return {};
    try {
        auto value = annotation_coding::parse(*json);
        if (!value.is_array()) return {};
        std::vector<std::string> attachments;
        for (const auto& element : value) {
            if (!element.is_string()) return {};
            attachments.push_back(element.get<std::string>());
        }
        return attachments;
    } catch (const AnnotationDecodingError&) {
        return {};
    }
}

}  // namespace

std::optional<Annotation> decodeAnnotation(const SQLiteStatement& row) {
    // A row with fewer columns than the last index needs, anchorContainer, is rejected before any
    // column is read.
    if (row.columnCount() <= anchorContainer) return std::nullopt;
    auto idText = row.optionalText(id);
    auto identifier = idText ? UUID::canonical(*idText) : std::nullopt;
    auto path = row.optionalText(docPath);
    auto scopeText = row.optionalText(scope);
    auto instructionText = row.optionalText(instruction);
    auto stateValue = fromRawValue<AnnotationState>(row.optionalText(state).value_or(""));
    // ID, path, scope, instruction and a state that fromRawValue recognizes are all required.
    // State text it cannot map rejects the row.
    if (!identifier || !path || !scopeText || !instructionText || !stateValue) return std::nullopt;

    std::optional<AnnotationScope> annotationScope;
    // Selection anchors come from their own columns. Missing numbers default to 0 and a missing
    // prefix or suffix to empty, but a selection without a quote is dropped.
    if (*scopeText == "selection") {
        auto quoteText = row.optionalText(quote);
        if (!quoteText) return std::nullopt;
        AnnotationAnchor anchor;
        anchor.quote = std::move(*quoteText);
        anchor.location = row.optionalInt64(anchorLocation).value_or(0);
        anchor.length = row.optionalInt64(anchorLength).value_or(0);
        anchor.prefix = row.optionalText(anchorPrefix).value_or("");
        anchor.suffix = row.optionalText(anchorSuffix).value_or("");
        anchor.line = row.optionalInt64(anchorLine).value_or(0);
        anchor.page = row.optionalInt64(anchorPage);
        anchor.container = row.optionalText(anchorContainer);
        annotationScope = AnnotationScope::selection(std::move(anchor));
    } else if (*scopeText == "element") {
        auto anchor = decodeAnchor<AnnotationElementAnchor>(row.optionalText(anchorJSONColumn));
        if (!anchor) return std::nullopt;
        annotationScope = AnnotationScope::element(std::move(*anchor));
    } else if (*scopeText == "region") {
        auto anchor = decodeAnchor<AnnotationRegionAnchor>(row.optionalText(anchorJSONColumn));
        if (!anchor) return std::nullopt;
        annotationScope = AnnotationScope::region(std::move(*anchor));
    } else {
        // Any other scope text, including values not listed here, is read as a whole-document
        // annotation.
        annotationScope = AnnotationScope::document();
    }

    // Unlike state, action text that fromRawValue cannot map does not reject the row: its result
    // is passed on as it is.
    return Annotation(std::move(*identifier), DocumentIdentity{std::move(*path), row.optionalText(docFileID)},
                      std::move(*annotationScope), std::move(*instructionText),
                      fromRawValue<AnnotationAction>(row.optionalText(action).value_or("")), row.optionalText(agent),
                      decodeAttachments(row.optionalText(attachmentsJSON)), row.real(createdAt), row.real(updatedAt),
                      *stateValue);
}

std::string anchorJSON(const AnnotationElementAnchor& anchor) { return JSONWriter::write(nlohmann::json(anchor)); }

std::string anchorJSON(const AnnotationRegionAnchor& anchor) { return JSONWriter::write(nlohmann::json(anchor)); }

StoreResult insertAnnotation(SQLiteDatabase& db, const Annotation& a) {
    static constexpr std::string_view sql =
        "INSERT INTO annotations (id, doc_file_id, doc_path, scope, quote, anchor_location, anchor_length, "
        "anchor_prefix, anchor_suffix, anchor_line, instruction, agent, created_at, updated_at, state, action, "
        "anchor_json, attachments_json, anchor_page, anchor_container) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20);";
    return execute(db, sql, [&](SQLiteStatement& s) {
        s.bind(1, identifierText(a.id));
        s.bind(2, a.document.fileID);
        s.bind(3, a.document.path);
        s.bind(4, a.scope.kind());
        // Columns 5 to 10 are set to NULL first, so they stay NULL for scopes without a selection
        // anchor.
        for (int column = 5; column <= 10; ++column) s.bind(column, nullptr);
        if (const auto* anchor = a.scope.anchor()) {
            s.bind(5, anchor->quote);
            s.bind(6, anchor->location);
            s.bind(7, anchor->length);
            s.bind(8, anchor->prefix);
            s.bind(9, anchor->suffix);
            s.bind(10, anchor->line);
        }
        s.bind(11, a.instruction);
        s.bind(12, a.agent);
        s.bind(13, a.createdAt);
        s.bind(14, a.updatedAt);
        s.bind(15, rawValue(a.state));
        if (a.action) {
            s.bind(16, rawValue(*a.action));
        } else {
            s.bind(16, nullptr);
        }
        // anchor_json holds the element or region anchor and is NULL for the other scopes.
        if (const auto* element = a.scope.elementAnchor()) {
            s.bind(17, anchorJSON(*element));
        } else if (const auto* region = a.scope.regionAnchor()) {
            s.bind(17, anchorJSON(*region));
        } else {
            s.bind(17, nullptr);
        }
        // An empty attachment list is stored as NULL, which decodeAttachments reads back as empty.
        if (a.attachments.empty()) {
            s.bind(18, nullptr);
        } else {
            s.bind(18, JSONWriter::write(nlohmann::json(a.attachments)));
        }
        const auto* anchor = a.scope.anchor();
        s.bind(19, anchor ? anchor->page : std::nullopt);
        s.bind(20, anchor ? anchor->container : std::nullopt);
    });
}

// Builds the test "column equals the directory, or starts with the prefix". With doc_path, 1 and 3
// it gives (doc_path = ?3 OR substr(doc_path, 1, length(?1)) = ?1). substr compares characters
// exactly, so % and _ in paths need no escaping, as they would with LIKE.
std::string underDirectory(std::string_view column, int prefixIndex, int directoryIndex) {
    return fmt::format("({0} = ?{2} OR substr({0}, 1, length(?{1})) = ?{1})", column, prefixIndex, directoryIndex);
}

std::string standardizedDirectory(std::string_view directory) { return standardizePath(directory); }

// Quotes each name as an SQL string literal, doubling single quotes, and joins them with commas:
// {a, o'b} gives 'a', 'o''b'. An empty vector gives an empty string.
std::string sqlNameList(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& name : names) {
        if (!list.empty()) list += ", ";
        list += '\'';
        for (char c : name) list += c == '\'' ? std::string("''") : std::string(1, c);
        list += '\'';
    }
    return list;
}

}  // namespace lirvex::annotation_rows
