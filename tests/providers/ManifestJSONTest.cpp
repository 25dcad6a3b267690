/*
 * Tests how provider manifests are encoded to and decoded from JSON. Every builtin manifest is
 * encoded through nlohmann::json and read back by parseAgentProviderManifest in both pretty and
 * compact form, and one hand-built manifest is compared against an exact pretty text. A minimal
 * object is decoded to check the defaults, and malformed inputs are checked for the error kind and
 * coding path that ManifestDecodingError reports. Most cases build their input with withMembers,
 * so the two required members, id and displayName, are present unless a case leaves one out on
 * purpose.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lirvex {
namespace {

// Wraps raw member text in an object that already has both required members. An empty string gives
// exactly {"id":"x","displayName":"X"}, and "\"forms\":[]" gives
// {"id":"x","displayName":"X","forms":[]}.
std::string withMembers(const std::string& members) {
    return R"({"id":"x","displayName":"X")" + (members.empty() ? "" : "," + members) + "}";
}

// Runs a round trip over the whole catalog, streaming each id so that a failure names its entry.
TEST(ManifestJSONTest, EveryBuiltinSurvivesEncodeThenDecode) {
    for (const auto& manifest : ProviderCatalog::builtin()) {
        nlohmann::json encoded = manifest;
        // Both writer forms must decode to the same manifest, so whether slashes are escaped
        // (pretty writes "\/") must not change what is read.
        EXPECT_EQ(parseAgentProviderManifest(JSONWriter::pretty(encoded)), manifest) << manifest.id;
        EXPECT_EQ(parseAgentProviderManifest(JSONWriter::write(encoded, {.escapeSlashes = false})), manifest)
            << manifest.id;
    }
}

TEST(ManifestJSONTest, WritesEveryValueAndLeavesAbsentOptionalsOut) {
    // The empty forms set and the present but empty verifyCommand must both be written. Optionals
    // left unset here, such as binaryName, wakePayload, stopLoss, armMaxSeconds and mcpRegistry,
    // must not appear in the text at all.
    AgentProviderManifest manifest{
        .id = "x",
        .displayName = "X",
        .regions = {ProviderRegion::cn},
        .forms = {},
        .wakePrimitives = {{ProviderForm::server, {WakePrimitive::httpPush, WakePrimitive::processExitArm}},
                           {ProviderForm::desktop, {}}},
        .hooks = HookSurfaceCapability{2, true, false, HookSurfaceCapability::FailMode::failClosed},
        .binaryIdentity = BinaryIdentity{BinaryIdentity::Kind::resolvedPathContains, "/.k/"},
        .mcpRegistration = MCPRegistration::TOMLFile{"~/c.toml", {"mcp_servers"}},
        .hookSurface = HookSurface{HookSurface::Kind::jsonHooksFile, "~/h.json"},
        .hookDialect = HookDialect::kimiCode,
        .verifyCommand = std::vector<std::string>{},
    };
    // Keys come out sorted and slashes are escaped as "\/". A union becomes a one-key object named
    // after its case, with an unlabelled payload under "_0". The server set lists process_exit
    // before http_push even though it was built the other way round, so the written order follows
    // the set's ordering, not insertion order.
    EXPECT_EQ(JSONWriter::pretty(manifest),
              R"({
  "appBundles" : [],
  "armInterruptedByPermissionPrompt" : false,
  "binaryCandidates" : [],
  "binaryIdentity" : {
    "resolvedPathContains" : {
      "_0" : "\/.k\/"
    }
  },
  "configDirectories" : [],
  "displayName" : "X",
  "evidence" : "",
  "forms" : [],
  "hookDialect" : "kimi-code",
  "hookEvents" : [],
  "hookSurface" : {
    "jsonHooksFile" : {
      "path" : "~\/h.json"
    }
  },
  "hooks" : {
    "canBlockTurnEnd" : false,
    "canInjectContext" : true,
    "eventCount" : 2,
    "failMode" : "failClosed"
  },
  "id" : "x",
  "mcpRegistration" : {
    "tomlFile" : {
      "path" : "~\/c.toml",
      "table" : [
        "mcp_servers"
      ]
    }
  },
  "promptSurfaces" : [],
  "regions" : [
    "cn"
  ],
  "requiresTrustStep" : false,
  "residualSteps" : [],
  "sessionStartOutputIgnored" : false,
  "skillRoots" : [],
  "verifyCommand" : [],
  "wakePrimitives" : {
    "desktop" : [],
    "server" : [
      "process_exit",
      "http_push"
    ]
  }
})");
    // The exact text must also parse back to an equal manifest.
    EXPECT_EQ(parseAgentProviderManifest(JSONWriter::pretty(manifest)), manifest);
}

TEST(ManifestJSONTest, MissingAndNullMembersTakeTheirDefaults) {
    // Unknown members are ignored instead of rejected, even when they hold nested arrays and
    // nulls.
    auto minimal = parseAgentProviderManifest(R"({"id":"x","displayName":"X","unknown":[1,{"a":null}]})");
    // An absent regions member defaults to both regions, and an absent forms member to cli only.
    EXPECT_EQ(minimal.regions, (std::set{ProviderRegion::global, ProviderRegion::cn}));
    EXPECT_EQ(minimal.forms, std::set{ProviderForm::cli});
    EXPECT_TRUE(minimal.wakePrimitives.empty());
    EXPECT_FALSE(minimal.hooks || minimal.mcpRegistration || minimal.hookSurface || minimal.wakePayload ||
                 minimal.stopLoss || minimal.armMaxSeconds || minimal.verifyCommand);
    EXPECT_EQ(minimal.hookDialect, HookDialect::generic);
    EXPECT_FALSE(minimal.armInterruptedByPermissionPrompt || minimal.requiresTrustStep ||
                 minimal.sessionStartOutputIgnored);
    EXPECT_TRUE(minimal.skillRoots.empty() && minimal.hookEvents.empty() && minimal.promptSurfaces.empty());
    EXPECT_EQ(minimal.evidence, "");
    EXPECT_FALSE(minimal.hasAssemblySurface());
    EXPECT_FALSE(minimal.isMCPOnly());
    // Equality with a manifest that sets only the two required fields shows that the decoded
    // defaults are the struct's own member defaults.
    EXPECT_EQ(minimal, (AgentProviderManifest{.id = "x", .displayName = "X"}));

    // Each case adds raw members to the minimal object and gives a predicate that the decoded
    // manifest must satisfy.
    struct Case {
        std::string members;
        std::function<bool(const AgentProviderManifest&)> holds;
    };
    // A null regions member takes the two-region default, but an explicit [] stays empty, so null
    // and [] differ. A duplicate set member collapses into one. Unknown keys inside a union case,
    // or beside its single case, are ignored. A whole-valued 3.0 reads as the integer 3, a
    // negative armMaxSeconds is accepted, and an escaped "\/" reads as "/".
    const Case cases[] = {
        {R"("regions":null)", [](auto& m) { return m.regions.size() == 2; }},
        {R"("regions":[])", [](auto& m) { return m.regions.empty(); }},
        {R"("forms":[])", [](auto& m) { return m.forms.empty(); }},
        {R"("hookDialect":null)", [](auto& m) { return m.hookDialect == HookDialect::generic; }},
        {R"("hookDialect":"kimi-code")", [](auto& m) { return m.hookDialect == HookDialect::kimiCode; }},
        {R"("wakePrimitives":{"cli":["process_exit","http_push"]})",
         [](auto& m) {
             // A cli wake set that includes httpPush is enough to make supportsDirectPush true.
             return m.wakePrimitives.at(ProviderForm::cli) ==
                        std::set{WakePrimitive::processExitArm, WakePrimitive::httpPush} &&
                    m.supportsDirectPush();
         }},
        {R"("promptSurfaces":["skill","skill"])",
         [](auto& m) { return m.promptSurfaces == std::set{PromptSurface::skill}; }},
        {R"("mcpRegistration":{"jsonFile":{"path":"p","keyPath":["k"],"extra":1},"note":"x"})",
         [](auto& m) { return m.mcpRegistration == MCPRegistration(MCPRegistration::JSONFile{"p", {"k"}}); }},
        {R"("hooks":{"eventCount":3.0,"canInjectContext":true,"canBlockTurnEnd":true,"failMode":"failOpen"})",
         [](auto& m) { return m.hooks->eventCount == 3; }},
        {R"("armMaxSeconds":-5,"wakePayload":"inline","stopLoss":"none")",
         [](auto& m) {
             return m.armMaxSeconds == -5 && m.wakePayload == WakePayloadDelivery::inline_ &&
                    m.stopLoss == StopLossSemantics::none;
         }},
        {R"("binaryName":"a\/b","binaryCandidates":["\/x","/y"])",
         [](auto& m) { return m.binaryName == "a/b" && m.binaryCandidates == std::vector<std::string>{"/x", "/y"}; }},
        {R"("mcpRegistration":null,"verifyCommand":null,"evidence":null)",
         [](auto& m) { return !m.mcpRegistration && !m.verifyCommand && m.evidence.empty(); }},
    };
    // Each failing case streams its member text.
    for (const auto& c : cases) EXPECT_TRUE(c.holds(parseAgentProviderManifest(withMembers(c.members)))) << c.members;
}

TEST(ManifestJSONTest, BadValuesFailWithTheirPosition) {
    using Kind = ManifestDecodingError::Kind;
    using Path = std::vector<std::string>;
    // Each case pairs an input with the expected error kind and codingPath. The path is the list
    // of keys and "[index]" steps that lead to the bad value.
    struct Case {
        std::string json;
        Kind kind;
        Path path;
    };
    // Compared after the loop against the debug and user texts.
    const std::string invalidUnion = "Invalid number of keys found, expected one.";
    // A missing required key gives keyNotFound with an empty path, while a null value gives
    // valueNotFound at the key itself. A non-object document is a typeMismatch. Enum strings are
    // case-sensitive, and an unknown one is dataCorrupted at its index, such as "[1]". Unknown
    // dictionary keys, even "", are named in the path. A union with zero or two cases is a
    // typeMismatch at the union. 2.5 as a count, and 1e300 or 2^63 for a 64-bit field, are
    // dataCorrupted. Syntax errors and 600-deep nesting are dataCorrupted with an empty path.
    const Case cases[] = {
        {R"({"id":"x"})", Kind::keyNotFound, {}},
        {R"({"displayName":"X"})", Kind::keyNotFound, {}},
        {R"({"id":null,"displayName":"X"})", Kind::valueNotFound, {"id"}},
        {R"({"id":1,"displayName":"X"})", Kind::typeMismatch, {"id"}},
        {R"([])", Kind::typeMismatch, {}},
        {withMembers(R"("hookDialect":"kimiCode")"), Kind::dataCorrupted, {"hookDialect"}},
        {withMembers(R"("regions":["global","GLOBAL"])"), Kind::dataCorrupted, {"regions", "[1]"}},
        {withMembers(R"("regions":"cn")"), Kind::typeMismatch, {"regions"}},
        {withMembers(R"("wakePrimitives":{"phone":[]})"), Kind::dataCorrupted, {"wakePrimitives", "phone"}},
        {withMembers(R"("wakePrimitives":{"":[]})"), Kind::dataCorrupted, {"wakePrimitives", ""}},
        {withMembers(R"("wakePrimitives":[])"), Kind::typeMismatch, {"wakePrimitives"}},
        {withMembers(R"("wakePrimitives":{"cli":["processExitArm"]})"), Kind::dataCorrupted,
         {"wakePrimitives", "cli", "[0]"}},
        {withMembers(R"("mcpRegistration":{"jsonFile":{"path":"p","keyPath":[]},"tomlFile":{"path":"p","table":[]}})"),
         Kind::typeMismatch, {"mcpRegistration"}},
        {withMembers(R"("mcpRegistration":{})"), Kind::typeMismatch, {"mcpRegistration"}},
        {withMembers(R"("mcpRegistration":{"jsonFile":{"path":"p"}})"), Kind::keyNotFound,
         {"mcpRegistration", "jsonFile"}},
        {withMembers(R"("hookSurface":{"tomlBlock":{"path":null}})"), Kind::valueNotFound,
         {"hookSurface", "tomlBlock", "path"}},
        {withMembers(R"("binaryIdentity":{"resolvedPathExcludes":"/.kimi-code/"})"), Kind::typeMismatch,
         {"binaryIdentity", "resolvedPathExcludes"}},
        {withMembers(R"("hooks":{"eventCount":2.5,"canInjectContext":true,"canBlockTurnEnd":true,"failMode":"failOpen"})"),
         Kind::dataCorrupted, {"hooks", "eventCount"}},
        {withMembers(R"("hooks":{"eventCount":2,"canInjectContext":1,"canBlockTurnEnd":true,"failMode":"failOpen"})"),
         Kind::typeMismatch, {"hooks", "canInjectContext"}},
        {withMembers(R"("armMaxSeconds":1e300)"), Kind::dataCorrupted, {"armMaxSeconds"}},
        {withMembers(R"("armMaxSeconds":9223372036854775808)"), Kind::dataCorrupted, {"armMaxSeconds"}},
        {withMembers(R"("mcpRegistry":{"format":"ini","path":"p","keyPath":[]})"), Kind::dataCorrupted,
         {"mcpRegistry", "format"}},
        {withMembers(R"("skillRoots":["a",2])"), Kind::typeMismatch, {"skillRoots", "[1]"}},
        {withMembers(R"("requiresTrustStep":"true")"), Kind::typeMismatch, {"requiresTrustStep"}},
        {R"({"id":"x",)", Kind::dataCorrupted, {}},
        {withMembers("\"deep\":" + std::string(600, '[') + std::string(600, ']')), Kind::dataCorrupted, {}},
    };
    // Reaching ADD_FAILURE means the input was accepted. Only ManifestDecodingError is caught, so
    // any other exception type fails the test.
    for (const auto& c : cases) {
        try {
            parseAgentProviderManifest(c.json);
            ADD_FAILURE() << "read: " << c.json.substr(0, 120);
        } catch (const ManifestDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.json.substr(0, 120) << " → " << error.what();
            EXPECT_EQ(error.codingPath(), c.path) << c.json.substr(0, 120) << " → " << error.what();
        }
    }

    // A union with two case keys yields the fixed invalidUnion debug text. userMessage appends the
    // coding path inside the suffix shown.
    try {
        parseAgentProviderManifest(withMembers(R"("hookSurface":{"jsonSettings":{"path":"a"},"tomlBlock":{"path":"b"}})"));
        ADD_FAILURE();
    } catch (const ManifestDecodingError& error) {
        EXPECT_EQ(error.debugDescription(), invalidUnion);
        EXPECT_EQ(error.userMessage(), invalidUnion + "（位置：hookSurface）");
    }
}

TEST(ManifestJSONTest, ValueTypesReadAndWriteThemselves) {
    ConfigLocation location{ConfigLocation::Format::yaml, "~/c.yml", {"a", "b"}};
    // Encoding a ConfigLocation sorts its keys and escapes the slash, and decoding gives back an
    // equal value.
    nlohmann::json encoded = location;
    EXPECT_EQ(JSONWriter::write(encoded), R"({"format":"yaml","keyPath":["a","b"],"path":"~\/c.yml"})");
    EXPECT_EQ(encoded.get<ConfigLocation>(), location);

    // A cliCommand registration is encoded under its case name with add and remove arrays. The
    // "{name}" placeholder is stored literally.
    MCPRegistration registration = MCPRegistration::CLICommand{{"mcp", "add", "{name}"}, {"mcp", "remove"}};
    EXPECT_EQ(JSONWriter::write(nlohmann::json(registration)),
              R"({"cliCommand":{"add":["mcp","add","{name}"],"remove":["mcp","remove"]}})");
    EXPECT_EQ(nlohmann::json(registration).get<MCPRegistration>(), registration);

    // Enum raw strings differ from the C++ names, for example streamArm is "stream". Decoding is
    // case-sensitive, so "Stream" throws.
    EXPECT_EQ(nlohmann::json(PromptSurface::serverInstructions), "server_instructions");
    EXPECT_EQ(nlohmann::json("stream").get<WakePrimitive>(), WakePrimitive::streamArm);
    EXPECT_THROW(nlohmann::json("Stream").get<WakePrimitive>(), ManifestDecodingError);
}

}  // namespace
}  // namespace lirvex
