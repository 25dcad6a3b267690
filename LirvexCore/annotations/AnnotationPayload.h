#pragma once

#include "LirvexCore/annotations/Annotation.h"
#include "LirvexCore/annotations/AnnotationOutput.h"
#include "LirvexCore/foundation/CollabDataFence.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// The flat JSON record of one annotation handed to agents and tools: camelCase keys, the text
// anchor's fields at the top level, region and element as sub-objects, the action's convention
// as `actionNote`. Written with sorted keys, "\/" for every slash and ISO-8601 times in UTC with
// whole seconds; identifiers in upper-case UUID form.
struct AnnotationPayload {
    struct Region {
        std::string screenshot;
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
        std::optional<double> scrollRatio;
        std::optional<std::int64_t> page;

        friend bool operator==(const Region& a, const Region& b);
    };

    struct Element {
        std::string host;
        std::string path;
        std::string label;
        std::optional<double> width;
        std::optional<double> height;
        std::optional<std::string> thumbnail;

        friend bool operator==(const Element& a, const Element& b);
    };

    std::string id;
    std::string documentPath;
    std::string scope;
    std::optional<std::string> quote;
    std::optional<std::int64_t> line;
    std::optional<std::int64_t> location;
    std::optional<std::int64_t> length;
    std::optional<std::int64_t> page;
    std::optional<std::string> container;
    std::optional<Region> region;
    std::optional<Element> element;
    std::vector<std::string> attachments;
    std::string instruction;
    std::optional<std::string> action;
    std::optional<std::string> actionNote;
    std::optional<std::string> agent;
    std::string state;
    double createdAt = 0;
    double updatedAt = 0;

    AnnotationPayload() = default;  // for decoding
    explicit AnnotationPayload(const Annotation& annotation);

    // The snake_case form for agents: every value that comes from the person's writing or from
    // the document is wrapped inline in the fence; identifiers, vocabulary, the agent name,
    // numbers and dates are not. Holds only texts, numbers, nulls, objects and lists.
    nlohmann::json fenced(const CollabDataFence& fence) const;

    static std::string encode(const AnnotationPayload& payload);
    // Throws AnnotationDecodingError for malformed JSON, a missing required key, a value of the
    // wrong type or a time with a fraction of a second.
    static AnnotationPayload decode(std::string_view json);

    friend bool operator==(const AnnotationPayload& a, const AnnotationPayload& b);
};

// The flat JSON record of one registered output; all seven keys always written and required.
struct AnnotationOutputPayload {
    std::string id;
    std::string path;
    std::string client;
    std::string summary;
    double registeredAt = 0;
    std::vector<std::string> annotationIDs;
    bool reachable = false;

    AnnotationOutputPayload() = default;  // for decoding
    explicit AnnotationOutputPayload(const AnnotationOutput& output);

    static std::string encode(const AnnotationOutputPayload& payload);
    static AnnotationOutputPayload decode(std::string_view json);

    friend bool operator==(const AnnotationOutputPayload& a, const AnnotationOutputPayload& b);
};

void to_json(nlohmann::json& json, const AnnotationPayload::Region& region);
void from_json(const nlohmann::json& json, AnnotationPayload::Region& region);
void to_json(nlohmann::json& json, const AnnotationPayload::Element& element);
void from_json(const nlohmann::json& json, AnnotationPayload::Element& element);
void to_json(nlohmann::json& json, const AnnotationPayload& payload);
void from_json(const nlohmann::json& json, AnnotationPayload& payload);
void to_json(nlohmann::json& json, const AnnotationOutputPayload& payload);
void from_json(const nlohmann::json& json, AnnotationOutputPayload& payload);

}  // namespace lirvex
