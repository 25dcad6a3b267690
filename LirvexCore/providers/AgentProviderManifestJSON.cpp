/*
 * Converts provider manifests and their parts to and from nlohmann JSON. Enumerations travel as
 * their RawValueTable texts. The tagged unions MCPRegistration, HookSurface and BinaryIdentity are
 * written as a one-member object named after the case, and are read back by unionCase finding that
 * member before the payload fields are read under its name. The manifest reader takes each field
 * through an ObjectReader, required for id and displayName and optional elsewhere.
 * parseAgentProviderManifest adds text parsing with a nesting limit and turns nlohmann's parse
 * errors into ManifestDecodingError.
 */
#include "LirvexCore/providers/AgentProviderManifest.h"
#include "LirvexCore/providers/ManifestDecodingError.h"
#include "LirvexCore/providers/internal/RawValueJSON.h"
#include "LirvexCore/foundation/JSONNumbers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

namespace lirvex {

using nlohmann::json;

namespace {

using Kind = ManifestDecodingError::Kind;
using namespace providers_json;

// Message of the typeMismatch error unionCase throws when an object holds zero case members or
// several.
constexpr std::string_view invalidUnionDescription = "Invalid number of keys found, expected one.";

// Forwards to ManifestFields::within, handing it the component name along with the read so that
// the nested read runs under that name. The return type follows the read's.
template <class F>
auto within(std::string component, F&& read) -> decltype(read()) {
    return ManifestFields::within(std::move(component), std::forward<F>(read));
}

// Local aliases for the shared field readers, so they can be handed to ObjectReader as reader
// functions below.
constexpr auto readBool = ManifestFields::readBool;
constexpr auto readInt64 = ManifestFields::readInt64;
constexpr auto readStrings = ManifestFields::readStrings;
constexpr auto readObject = ManifestFields::readObject;

// Repeated members count once; order carries no meaning.
template <HasRawValues E>
std::set<E> readEnumSet(const json& value) {
    // Each element is read as a raw text, then the list collapses into a set. For example, ["cli",
    // "cli", "server"] yields {cli, server}.
    auto list = ManifestFields::readArray(value, readRawValue<E>);
    return {list.begin(), list.end()};
}

// The one case member of a tagged union's object, with its name. Members that name no case are
// ignored; anything but exactly one case member is refused.
std::pair<std::string, const json*> unionCase(const json& value, std::initializer_list<std::string_view> caseNames) {
    const auto& members = readObject(value);
    std::pair<std::string, const json*> found{{}, nullptr};
    std::size_t count = 0;
    // Every member is scanned and the last listed one is kept. {"jsonFile": {...}, "note": 1}
    // yields jsonFile with a count of 1. {} gives a count of 0, and a jsonFile beside a tomlFile
    // gives 2; both throw below.
    for (const auto& [name, member] : members) {
        if (std::find(caseNames.begin(), caseNames.end(), name) == caseNames.end()) continue;
        ++count;
        found = {name, &member};
    }
    if (count != 1) throw ManifestDecodingError(Kind::typeMismatch, {}, std::string(invalidUnionDescription));
    return found;
}

json stringArray(const std::vector<std::string>& list) { return json(list); }

template <HasRawValues E>
json enumArray(const std::set<E>& set) {
    // A std::set iterates in the enumerators' declared order, so the output order is fixed: the
    // default regions write as ["global", "cn"].
    json array = json::array();
    for (E member : set) array.push_back(rawValue(member));
    return array;
}

template <HasRawValues E>
void writeEnum(json& out, E value) {
    out = rawValue(value);
}

template <HasRawValues E>
void readEnumInto(const json& in, E& value) {
    value = readRawValue<E>(in);
}

}  // namespace

// Each enumeration's JSON form is its raw text, for example WakePrimitive::httpPush writes
// "http_push". These overloads let nlohmann convert the enums wherever they appear.
void to_json(json& out, ProviderRegion value) { writeEnum(out, value); }
void from_json(const json& in, ProviderRegion& value) { readEnumInto(in, value); }
void to_json(json& out, ProviderForm value) { writeEnum(out, value); }
void from_json(const json& in, ProviderForm& value) { readEnumInto(in, value); }
void to_json(json& out, WakePrimitive value) { writeEnum(out, value); }
void from_json(const json& in, WakePrimitive& value) { readEnumInto(in, value); }
void to_json(json& out, WakePayloadDelivery value) { writeEnum(out, value); }
void from_json(const json& in, WakePayloadDelivery& value) { readEnumInto(in, value); }
void to_json(json& out, StopLossSemantics value) { writeEnum(out, value); }
void from_json(const json& in, StopLossSemantics& value) { readEnumInto(in, value); }
void to_json(json& out, PromptSurface value) { writeEnum(out, value); }
void from_json(const json& in, PromptSurface& value) { readEnumInto(in, value); }
void to_json(json& out, HookDialect value) { writeEnum(out, value); }
void from_json(const json& in, HookDialect& value) { readEnumInto(in, value); }
void to_json(json& out, HookSurfaceCapability::FailMode value) { writeEnum(out, value); }
void from_json(const json& in, HookSurfaceCapability::FailMode& value) { readEnumInto(in, value); }
void to_json(json& out, ConfigLocation::Format value) { writeEnum(out, value); }
void from_json(const json& in, ConfigLocation::Format& value) { readEnumInto(in, value); }

void to_json(json& out, const HookSurfaceCapability& value) {
    // Every member is written, with failMode as its raw text.
    out = {{"eventCount", value.eventCount},
           {"canInjectContext", value.canInjectContext},
           {"canBlockTurnEnd", value.canBlockTurnEnd},
           {"failMode", rawValue(value.failMode)}};
}

void from_json(const json& in, HookSurfaceCapability& value) {
    ObjectReader object(in);
    // All four members are required on reading, despite the struct's defaults, so a capability
    // object missing any one of them is refused.
    value = HookSurfaceCapability{
        .eventCount = object.required("eventCount", readInt64),
        .canInjectContext = object.required("canInjectContext", readBool),
        .canBlockTurnEnd = object.required("canBlockTurnEnd", readBool),
        .failMode = object.required("failMode", readRawValue<HookSurfaceCapability::FailMode>),
    };
}

void to_json(json& out, const ConfigLocation& value) {
    out = {{"format", rawValue(value.format)}, {"path", value.path}, {"keyPath", stringArray(value.keyPath)}};
}

void from_json(const json& in, ConfigLocation& value) {
    ObjectReader object(in);
    value = ConfigLocation{
        .format = object.required("format", readRawValue<ConfigLocation::Format>),
        .path = object.required("path", readString),
        .keyPath = object.required("keyPath", readStrings),
    };
}

void to_json(json& out, const MCPRegistration& value) {
    // Returns the one-member object for the active case. For example, JSONFile{"~/a.json",
    // {"servers"}} gives {"jsonFile": {"path": "~/a.json", "keyPath": ["servers"]}}. TOMLFile
    // names its list "table", and CLICommand writes "add" and "remove".
    struct Writer {
        json operator()(const MCPRegistration::CLICommand& c) const {
            return {{c.caseName, {{"add", stringArray(c.add)}, {"remove", stringArray(c.remove)}}}};
        }
        json operator()(const MCPRegistration::JSONFile& c) const { return pathAndKeys(c.caseName, c.path, c.keyPath); }
        json operator()(const MCPRegistration::JSONCFile& c) const { return pathAndKeys(c.caseName, c.path, c.keyPath); }
        json operator()(const MCPRegistration::TOMLFile& c) const {
            return {{c.caseName, {{"path", c.path}, {"table", stringArray(c.table)}}}};
        }
        json operator()(const MCPRegistration::YAMLFile& c) const { return pathAndKeys(c.caseName, c.path, c.keyPath); }

        // Shared by the three cases whose payload is a path and a keyPath.
        static json pathAndKeys(std::string_view name, const std::string& path, const std::vector<std::string>& keys) {
            return {{name, {{"path", path}, {"keyPath", stringArray(keys)}}}};
        }
    };
    out = std::visit(Writer{}, value.value);
}

void from_json(const json& in, MCPRegistration& value) {
    using R = MCPRegistration;
    // Only the five case names count, so the payload read below belongs to exactly one of them.
    auto [name, payload] = unionCase(
        in, {R::CLICommand::caseName, R::JSONFile::caseName, R::JSONCFile::caseName, R::TOMLFile::caseName,
             R::YAMLFile::caseName});
    // Init-captures bring the structured bindings into the lambda, and within runs the payload
    // read under the case name.
    value = within(name, [&, &name = name, payload = payload]() -> MCPRegistration {
        ObjectReader object(*payload);
        // CLICommand and TOMLFile are tested first because their payload fields differ. The other
        // three cases share path and keyPath, which are read once before choosing the type.
        if (name == R::CLICommand::caseName) {
            return R::CLICommand{object.required("add", readStrings), object.required("remove", readStrings)};
        }
        if (name == R::TOMLFile::caseName) {
            return R::TOMLFile{object.required("path", readString), object.required("table", readStrings)};
        }
        auto path = object.required("path", readString);
        auto keyPath = object.required("keyPath", readStrings);
        if (name == R::JSONFile::caseName) return R::JSONFile{std::move(path), std::move(keyPath)};
        if (name == R::JSONCFile::caseName) return R::JSONCFile{std::move(path), std::move(keyPath)};
        // Reached only for yamlFile, because unionCase returns no name outside the five it was
        // given.
        return R::YAMLFile{std::move(path), std::move(keyPath)};
    });
}

// The kind's raw text is the case name, giving for example {"tomlBlock": {"path": "~/x.toml"}}.
void to_json(json& out, const HookSurface& value) { out = {{rawValue(value.kind), {{"path", value.path}}}}; }

void from_json(const json& in, HookSurface& value) {
    using K = HookSurface::Kind;
    auto [name, payload] =
        unionCase(in, {rawValue(K::jsonSettings), rawValue(K::jsonHooksFile), rawValue(K::tomlBlock)});
    // fromRawValue finds a kind for name because unionCase returns only one of the three raw texts
    // it was given. The path is then read inside that case's object.
    value = HookSurface{
        .kind = *fromRawValue<K>(name),
        .path = within(name, [payload = payload] { return ObjectReader(*payload).required("path", readString); }),
    };
}

// The text has no field name, so it goes under "_0", for example {"resolvedPathExcludes": {"_0":
// "beta"}}.
void to_json(json& out, const BinaryIdentity& value) { out = {{rawValue(value.kind), {{"_0", value.text}}}}; }

void from_json(const json& in, BinaryIdentity& value) {
    using K = BinaryIdentity::Kind;
    auto [name, payload] = unionCase(in, {rawValue(K::resolvedPathContains), rawValue(K::resolvedPathExcludes)});
    value = BinaryIdentity{
        .kind = *fromRawValue<K>(name),
        .text = within(name, [payload = payload] { return ObjectReader(*payload).required("_0", readString); }),
    };
}

namespace {

template <class T>
T readValue(const json& in) {
    // Default-constructs a value and fills it through the matching from_json overload. This turns
    // those overloads into reader functions that ObjectReader can call, and it needs T to be
    // default-constructible.
    T value;
    from_json(in, value);
    return value;
}

}  // namespace

void to_json(json& out, const AgentProviderManifest& m) {
    // JSON object keys must be strings, so forms become their raw texts. {cli: {pollArm,
    // streamArm}} writes {"cli": ["stream", "poll"]} in enum order.
    json wake = json::object();
    for (const auto& [form, primitives] : m.wakePrimitives) wake[std::string(rawValue(form))] = enumArray(primitives);

    // Members with a plain default are always written, even when empty, so a written manifest
    // names each of them.
    out = {
        {"id", m.id},
        {"displayName", m.displayName},
        {"regions", enumArray(m.regions)},
        {"forms", enumArray(m.forms)},
        {"wakePrimitives", std::move(wake)},
        {"armInterruptedByPermissionPrompt", m.armInterruptedByPermissionPrompt},
        {"promptSurfaces", enumArray(m.promptSurfaces)},
        {"skillRoots", stringArray(m.skillRoots)},
        {"requiresTrustStep", m.requiresTrustStep},
        {"binaryCandidates", stringArray(m.binaryCandidates)},
        {"appBundles", stringArray(m.appBundles)},
        {"configDirectories", stringArray(m.configDirectories)},
        {"hookDialect", rawValue(m.hookDialect)},
        {"hookEvents", stringArray(m.hookEvents)},
        {"residualSteps", stringArray(m.residualSteps)},
        {"sessionStartOutputIgnored", m.sessionStartOutputIgnored},
        {"evidence", m.evidence},
    };
    // Absent optionals are left out, never written as null.
    if (m.wakePayload) out["wakePayload"] = rawValue(*m.wakePayload);
    // Nested structs and unions go through their own to_json overloads through nlohmann's
    // conversion.
    if (m.hooks) out["hooks"] = *m.hooks;
    if (m.stopLoss) out["stopLoss"] = rawValue(*m.stopLoss);
    if (m.configFormat) out["configFormat"] = *m.configFormat;
    if (m.armMaxSeconds) out["armMaxSeconds"] = *m.armMaxSeconds;
    if (m.binaryName) out["binaryName"] = *m.binaryName;
    if (m.binaryIdentity) out["binaryIdentity"] = *m.binaryIdentity;
    if (m.mcpRegistration) out["mcpRegistration"] = *m.mcpRegistration;
    if (m.mcpRegistry) out["mcpRegistry"] = *m.mcpRegistry;
    if (m.hookSurface) out["hookSurface"] = *m.hookSurface;
    if (m.verifyCommand) out["verifyCommand"] = stringArray(*m.verifyCommand);
}

void from_json(const json& in, AgentProviderManifest& result) {
    // Fields are read into a local manifest and moved into result only at the end, so a throw from
    // any member leaves result as it was.
    ObjectReader object(in);
    AgentProviderManifest m;
    m.id = object.required("id", readString);
    m.displayName = object.required("displayName", readString);
    // The form that takes the field leaves the initializer's default in place for an absent or
    // null member. A manifest without "regions" therefore keeps {global, cn}.
    object.optional("regions", m.regions, readEnumSet<ProviderRegion>);
    object.optional("forms", m.forms, readEnumSet<ProviderForm>);
    // Each key must name a form. An unknown key throws dataCorrupted inside within under that key,
    // and each value is read as a set of primitives.
    object.optional("wakePrimitives", m.wakePrimitives, [](const json& value) {
        std::map<ProviderForm, std::set<WakePrimitive>> map;
        for (const auto& [name, primitives] : readObject(value)) {
            within(name, [&, &name = name, &primitives = primitives] {
                auto form = fromRawValue<ProviderForm>(name);
                if (!form) throw ManifestDecodingError(Kind::dataCorrupted, {}, "无法识别的形态「" + name + "」");
                map[*form] = readEnumSet<WakePrimitive>(primitives);
            });
        }
        return map;
    });
    // Fields that are themselves optional use the returning form, which yields nullopt for an
    // absent or null member.
    m.wakePayload = object.optional("wakePayload", readRawValue<WakePayloadDelivery>);
    object.optional("armInterruptedByPermissionPrompt", m.armInterruptedByPermissionPrompt, readBool);
    m.hooks = object.optional("hooks", readValue<HookSurfaceCapability>);
    m.stopLoss = object.optional("stopLoss", readRawValue<StopLossSemantics>);
    object.optional("promptSurfaces", m.promptSurfaces, readEnumSet<PromptSurface>);
    object.optional("skillRoots", m.skillRoots, readStrings);
    m.configFormat = object.optional("configFormat", readString);
    object.optional("requiresTrustStep", m.requiresTrustStep, readBool);
    m.armMaxSeconds = object.optional("armMaxSeconds", readInt64);
    m.binaryName = object.optional("binaryName", readString);
    object.optional("binaryCandidates", m.binaryCandidates, readStrings);
    m.binaryIdentity = object.optional("binaryIdentity", readValue<BinaryIdentity>);
    object.optional("appBundles", m.appBundles, readStrings);
    object.optional("configDirectories", m.configDirectories, readStrings);
    m.mcpRegistration = object.optional("mcpRegistration", readValue<MCPRegistration>);
    m.mcpRegistry = object.optional("mcpRegistry", readValue<ConfigLocation>);
    m.hookSurface = object.optional("hookSurface", readValue<HookSurface>);
    object.optional("hookDialect", m.hookDialect, readRawValue<HookDialect>);
    object.optional("hookEvents", m.hookEvents, readStrings);
    object.optional("residualSteps", m.residualSteps, readStrings);
    // verifyCommand stays optional, so an empty array is kept apart from an absent member.
    m.verifyCommand = object.optional("verifyCommand", readStrings);
    object.optional("sessionStartOutputIgnored", m.sessionStartOutputIgnored, readBool);
    object.optional("evidence", m.evidence, readString);
    result = std::move(m);
}

AgentProviderManifest parseAgentProviderManifest(std::string_view jsonText) {
    // A nesting limit of 512 levels.
    constexpr int maximumDepth = 512;
    json document;
    try {
        // The callback sees each container as it opens. Depth counts the containers already open,
        // so the outermost opens at 0 and the 513th level opens at 512, which throws.
        document = json::parse(jsonText, [](int depth, json::parse_event_t event, json&) {
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                depth >= maximumDepth) {
                // ManifestDecodingError is not a json::parse_error, so it passes through the catch
                // below unchanged.
                throw ManifestDecodingError(Kind::dataCorrupted, {}, "JSON 嵌套超过 512 层");
            }
            // Returning true keeps every value in the parsed document.
            return true;
        });
    } catch (const json::parse_error& error) {
        // nlohmann's text starts with an internal tag such as "[json.exception.parse_error.101] "
        // and may end by quoting the bytes last read, which need not be valid UTF-8.
        std::string_view detail = error.what();
        if (auto end = detail.find("] "); detail.starts_with("[json.exception.") && end != std::string_view::npos) {
            detail.remove_prefix(end + 2);
        }
        // When no "; last read:" part is found, find returns npos and substr keeps the whole rest.
        detail = detail.substr(0, detail.find("; last read:"));
        throw ManifestDecodingError(Kind::dataCorrupted, {}, "不是合法的 JSON：" + std::string(detail));
    }
    // Only text parsing is wrapped. Errors from reading the manifest's members propagate as
    // thrown.
    return readValue<AgentProviderManifest>(document);
}

}  // namespace lirvex
