/*
 * Turns annotations and outputs into flat payload records and codes them as JSON in two shapes.
 * The constructors copy the fields of whichever anchor case the scope holds, canonicalise ids and
 * add the action's raw word and convention text. encode and decode use the camelCase
 * to_json/from_json pair below, with times as ISO-8601 text, for round trips. fenced builds a
 * separate snake_case object for agents in which free texts are passed through the fence's
 * wrapInline and absent sizes of a region or element are explicit nulls.
 */
#include "LirvexCore/annotations/AnnotationPayload.h"

#include "LirvexCore/annotations/internal/AnnotationCoding.h"
#include "LirvexCore/foundation/ISO8601.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/UUID.h"

#include <nlohmann/json.hpp>

namespace lirvex {

using namespace annotation_coding;

namespace {

// A non-UUID id is passed through unchanged rather than rejected.
std::string uuidText(const std::string& id) { return UUID::canonical(id).value_or(id); }

// The value, or an explicit null.
template <class T>
nlohmann::json orNull(const std::optional<T>& value) {
    // Unlike leaving the key out, this keeps the key present in the fenced object with a null
    // value.
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

AnnotationPayload::AnnotationPayload(const Annotation& annotation)
    : id(uuidText(annotation.id)),
      documentPath(annotation.document.path),
      scope(annotation.scope.kind()),
      attachments(annotation.attachments),
      instruction(annotation.instruction),
      agent(annotation.agent),
      state(rawValue(annotation.state)),
      createdAt(annotation.createdAt),
      updatedAt(annotation.updatedAt) {
    // The scope holds one variant case, so at most one branch runs; a document scope fills none of
    // quote, region or element and leaves them empty.
    if (const auto* anchor = annotation.scope.anchor()) {
        quote = anchor->quote;
        line = anchor->line;
        location = anchor->location;
        length = anchor->length;
        page = anchor->page;
        container = anchor->container;
    } else if (const auto* r = annotation.scope.regionAnchor()) {
        // The region keeps scrollRatio and page; the element below carries no fingerprint.
        region = Region{r->screenshotRelativePath, r->x, r->y, r->width, r->height, r->scrollRatio, r->page};
    } else if (const auto* e = annotation.scope.elementAnchor()) {
        element =
            Element{std::string(rawValue(e->host)), e->path, e->label, e->width, e->height, e->thumbnailRelativePath};
    }
    // action and actionNote are set together or not at all.
    if (annotation.action) {
        action = std::string(rawValue(*annotation.action));
        actionNote = std::string(convention(*annotation.action));
    }
}

nlohmann::json AnnotationPayload::fenced(const CollabDataFence& fence) const {
    auto wrap = [&](const std::string& value) { return fence.wrapInline(value); };
    // Only the document path, instruction, quote, container, screenshot, element path, label and
    // thumbnail and the attachment paths go through wrap; id, scope, state, numbers and times are
    // written as they are.
    nlohmann::json out = {
        {"id", id},
        {"document_path", wrap(documentPath)},
        {"scope", scope},
        {"instruction", wrap(instruction)},
        {"state", state},
        {"created_at", ISO8601::format(createdAt)},
        {"updated_at", ISO8601::format(updatedAt)},
    };
    if (quote) out["quote"] = wrap(*quote);
    putOptional(out, "line", line);
    putOptional(out, "location", location);
    putOptional(out, "length", length);
    putOptional(out, "page", page);
    if (container) out["container"] = wrap(*container);
    if (region) {
        out["region"] = {
            {"screenshot", wrap(region->screenshot)},
            {"x", region->x},
            {"y", region->y},
            {"width", region->width},
            {"height", region->height},
            {"scroll_ratio", orNull(region->scrollRatio)},
            {"page", orNull(region->page)},
        };
    }
    if (element) {
        out["element"] = {
            {"host", element->host},
            {"path", wrap(element->path)},
            {"label", wrap(element->label)},
            {"width", orNull(element->width)},
            {"height", orNull(element->height)},
            {"thumbnail", element->thumbnail ? nlohmann::json(wrap(*element->thumbnail)) : nlohmann::json(nullptr)},
        };
    }
    // The attachments key is left out entirely when there are none, and each entry is tagged with
    // the kind inbox_file.
    if (!attachments.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& attachment : attachments) {
            list.push_back({{"kind", "inbox_file"}, {"relative_path", wrap(attachment)}});
        }
        out["attachments"] = std::move(list);
    }
    // action and action_note come from the fixed tables in Annotation.cpp.
    putOptional(out, "action", action);
    putOptional(out, "action_note", actionNote);
    putOptional(out, "agent", agent);
    return out;
}

std::string AnnotationPayload::encode(const AnnotationPayload& payload) { return JSONWriter::write(payload); }

// parse throws AnnotationDecodingError for malformed or over-deep JSON, and get runs the from_json
// below, whose readers throw the same error, so decode fails with one exception type.
AnnotationPayload AnnotationPayload::decode(std::string_view json) { return parse(json).get<AnnotationPayload>(); }

bool operator==(const AnnotationPayload::Region& a, const AnnotationPayload::Region& b) {
    return sameText(a.screenshot, b.screenshot) && a.x == b.x && a.y == b.y && a.width == b.width &&
           a.height == b.height && a.scrollRatio == b.scrollRatio && a.page == b.page;
}

bool operator==(const AnnotationPayload::Element& a, const AnnotationPayload::Element& b) {
    return sameText(a.host, b.host) && sameText(a.path, b.path) && sameText(a.label, b.label) && a.width == b.width &&
           a.height == b.height && sameOptionalText(a.thumbnail, b.thumbnail);
}

// Times compare exactly as doubles; dates are read back only in whole-second form, so a time with
// a fraction does not equal its decoded copy.
bool operator==(const AnnotationPayload& a, const AnnotationPayload& b) {
    return sameText(a.id, b.id) && sameText(a.documentPath, b.documentPath) && sameText(a.scope, b.scope) &&
           sameOptionalText(a.quote, b.quote) && a.line == b.line && a.location == b.location && a.length == b.length &&
           a.page == b.page && sameOptionalText(a.container, b.container) && a.region == b.region &&
           a.element == b.element && sameTexts(a.attachments, b.attachments) &&
           sameText(a.instruction, b.instruction) && sameOptionalText(a.action, b.action) &&
           sameOptionalText(a.actionNote, b.actionNote) && sameOptionalText(a.agent, b.agent) &&
           sameText(a.state, b.state) && a.createdAt == b.createdAt && a.updatedAt == b.updatedAt;
}

AnnotationOutputPayload::AnnotationOutputPayload(const AnnotationOutput& output)
    : id(uuidText(output.id)),
      path(output.document.path),
      client(output.client),
      summary(output.summary),
      registeredAt(output.registeredAt),
      reachable(output.isReachable) {
    // Each linked id is canonicalised like the output's own id, keeping the input order.
    for (const auto& annotationID : output.annotationIDs) annotationIDs.push_back(uuidText(annotationID));
}

std::string AnnotationOutputPayload::encode(const AnnotationOutputPayload& payload) {
    return JSONWriter::write(payload);
}

AnnotationOutputPayload AnnotationOutputPayload::decode(std::string_view json) {
    return parse(json).get<AnnotationOutputPayload>();
}

bool operator==(const AnnotationOutputPayload& a, const AnnotationOutputPayload& b) {
    return sameText(a.id, b.id) && sameText(a.path, b.path) && sameText(a.client, b.client) &&
           sameText(a.summary, b.summary) && a.registeredAt == b.registeredAt &&
           sameTexts(a.annotationIDs, b.annotationIDs) && a.reachable == b.reachable;
}

// This shape uses the key scrollRatio, while fenced writes scroll_ratio; the two JSON shapes are
// not interchangeable.
void to_json(nlohmann::json& json, const AnnotationPayload::Region& region) {
    json = {{"screenshot", region.screenshot},
            {"x", region.x},
            {"y", region.y},
            {"width", region.width},
            {"height", region.height}};
    putOptional(json, "scrollRatio", region.scrollRatio);
    putOptional(json, "page", region.page);
}

void from_json(const nlohmann::json& json, AnnotationPayload::Region& region) {
    const auto& o = object(json, "“region”");
    region.screenshot = requiredString(o, "screenshot");
    region.x = requiredDouble(o, "x");
    region.y = requiredDouble(o, "y");
    region.width = requiredDouble(o, "width");
    region.height = requiredDouble(o, "height");
    region.scrollRatio = optionalDouble(o, "scrollRatio");
    region.page = optionalInteger(o, "page");
}

void to_json(nlohmann::json& json, const AnnotationPayload::Element& element) {
    json = {{"host", element.host}, {"path", element.path}, {"label", element.label}};
    putOptional(json, "width", element.width);
    putOptional(json, "height", element.height);
    putOptional(json, "thumbnail", element.thumbnail);
}

void from_json(const nlohmann::json& json, AnnotationPayload::Element& element) {
    const auto& o = object(json, "“element”");
    element.host = requiredString(o, "host");
    element.path = requiredString(o, "path");
    element.label = requiredString(o, "label");
    element.width = optionalDouble(o, "width");
    element.height = optionalDouble(o, "height");
    element.thumbnail = optionalString(o, "thumbnail");
}

void to_json(nlohmann::json& json, const AnnotationPayload& payload) {
    json = {
        {"id", payload.id},
        {"documentPath", payload.documentPath},
        {"scope", payload.scope},
        {"attachments", payload.attachments},
        {"instruction", payload.instruction},
        {"state", payload.state},
        {"createdAt", ISO8601::format(payload.createdAt)},
        {"updatedAt", ISO8601::format(payload.updatedAt)},
    };
    putOptional(json, "quote", payload.quote);
    putOptional(json, "line", payload.line);
    putOptional(json, "location", payload.location);
    putOptional(json, "length", payload.length);
    putOptional(json, "page", payload.page);
    putOptional(json, "container", payload.container);
    putOptional(json, "region", payload.region);
    putOptional(json, "element", payload.element);
    putOptional(json, "action", payload.action);
    putOptional(json, "actionNote", payload.actionNote);
    putOptional(json, "agent", payload.agent);
}

// The payload may already hold values, so every field is overwritten; the optional readers return
// none for a missing key, clearing stale values.
void from_json(const nlohmann::json& json, AnnotationPayload& payload) {
    const auto& o = object(json, "批注");
    payload.id = requiredString(o, "id");
    payload.documentPath = requiredString(o, "documentPath");
    payload.scope = requiredString(o, "scope");
    payload.quote = optionalString(o, "quote");
    payload.line = optionalInteger(o, "line");
    payload.location = optionalInteger(o, "location");
    payload.length = optionalInteger(o, "length");
    payload.page = optionalInteger(o, "page");
    payload.container = optionalString(o, "container");
    // region and element are reset first so that an old value does not survive when the key is
    // missing or null.
    payload.region.reset();
    if (auto it = o.find("region"); it != o.end() && !it->is_null()) {
        AnnotationPayload::Region region;
        from_json(*it, region);
        payload.region = std::move(region);
    }
    payload.element.reset();
    if (auto it = o.find("element"); it != o.end() && !it->is_null()) {
        payload.element = it->get<AnnotationPayload::Element>();
    }
    // attachments is required and must be an array, though it may be empty; to_json always writes
    // it.
    payload.attachments = requiredStrings(o, "attachments");
    payload.instruction = requiredString(o, "instruction");
    payload.action = optionalString(o, "action");
    payload.actionNote = optionalString(o, "actionNote");
    payload.agent = optionalString(o, "agent");
    payload.state = requiredString(o, "state");
    // requiredDate refuses a date with fractional seconds, matching the whole-second text the
    // encoder writes.
    payload.createdAt = requiredDate(o, "createdAt");
    payload.updatedAt = requiredDate(o, "updatedAt");
}

void to_json(nlohmann::json& json, const AnnotationOutputPayload& payload) {
    json = {
        {"id", payload.id},
        {"path", payload.path},
        {"client", payload.client},
        {"summary", payload.summary},
        {"registeredAt", ISO8601::format(payload.registeredAt)},
        {"annotationIDs", payload.annotationIDs},
        {"reachable", payload.reachable},
    };
}

// Every key is required, including reachable as a JSON boolean; ids are kept in whatever form the
// text holds and are not canonicalised on decode.
void from_json(const nlohmann::json& json, AnnotationOutputPayload& payload) {
    const auto& o = object(json, "产出");
    payload.id = requiredString(o, "id");
    payload.path = requiredString(o, "path");
    payload.client = requiredString(o, "client");
    payload.summary = requiredString(o, "summary");
    payload.registeredAt = requiredDate(o, "registeredAt");
    payload.annotationIDs = requiredStrings(o, "annotationIDs");
    payload.reachable = requiredBool(o, "reachable");
}

}  // namespace lirvex
