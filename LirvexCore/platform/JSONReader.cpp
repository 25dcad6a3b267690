#include "LirvexCore/platform/JSONReader.h"

#include <nlohmann/json.hpp>

namespace lirvex::JSONReader {
namespace {

using json = nlohmann::json;

struct TooDeep {};
// Ends a parse that has read all it needs.
struct Enough {};

}  // namespace

std::optional<json> parse(std::string_view text, Refusal* refusal) {
    // nlohmann's reader takes a NUL byte for the end of the text, so `{"a":1}\0rest` would read as
    // the object alone; JSON allows no raw NUL anywhere, so such a text is not one JSON text.
    if (text.find('\0') != std::string_view::npos) {
        if (refusal) *refusal = Refusal::notJSON;
        return std::nullopt;
    }
    json value;
    try {
        // The callback is told the depth of the enclosing containers before a new one opens.
        value = json::parse(
            text,
            [](int depth, json::parse_event_t event, json&) {
                if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                    depth >= maximumDepth) {
                    throw TooDeep{};
                }
                return true;
            },
            false);
    } catch (const TooDeep&) {
        if (refusal) *refusal = Refusal::tooDeep;
        return std::nullopt;
    }
    if (value.is_discarded()) {
        if (refusal) *refusal = Refusal::notJSON;
        return std::nullopt;
    }
    return value;
}

std::optional<json> leadingMember(std::string_view text, std::string_view name) {
    std::optional<json> found;
    bool atName = false;
    try {
        // Only the callback's finds count; the parse is cut short as soon as it has them.
        [[maybe_unused]] json whole = json::parse(
            text,
            [&](int depth, json::parse_event_t event, json& parsed) {
                if (depth == 1 && event == json::parse_event_t::key) {
                    atName = parsed.is_string() && parsed.get_ref<const std::string&>() == name;
                } else if (depth == 1 && event == json::parse_event_t::value && atName) {
                    found = parsed;
                    throw Enough{};
                }
                if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                    depth >= maximumDepth) {
                    throw Enough{};
                }
                return true;
            },
            false);
    } catch (const Enough&) {
    }
    return found;
}

}  // namespace lirvex::JSONReader
