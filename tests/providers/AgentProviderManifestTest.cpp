/*
 * Checks the provider manifest vocabulary. Enum cases convert to and from exact raw texts,
 * AgentProviderManifest derives properties from its fields, each MCP registration kind names a
 * config location, binary paths are matched, and manifests are compared for equality. Each test
 * builds small manifests with designated initialisers and compares the results with fixed
 * expectations.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

TEST(AgentProviderManifestTest, RawTextsAreExactAndCaseNamesAreNotRawTexts) {
    // Raw texts follow no single style: snake case, kebab case and camel case all occur, and the
    // case inline_ maps to the text inline.
    EXPECT_EQ(rawValue(WakePrimitive::processExitArm), "process_exit");
    EXPECT_EQ(rawValue(PromptSurface::hookInject), "hook_inject");
    EXPECT_EQ(rawValue(HookDialect::kimiCode), "kimi-code");
    EXPECT_EQ(rawValue(WakePayloadDelivery::inline_), "inline");
    EXPECT_EQ(rawValue(ConfigLocation::Format::jsonc), "jsonc");
    EXPECT_EQ(rawValue(HookSurfaceCapability::FailMode::failClosed), "failClosed");

    EXPECT_EQ(fromRawValue<WakePrimitive>("process_exit"), WakePrimitive::processExitArm);
    EXPECT_EQ(fromRawValue<WakePayloadDelivery>("fetchRequired"), WakePayloadDelivery::fetchRequired);
    EXPECT_EQ(fromRawValue<StopLossSemantics>("none"), StopLossSemantics::none);
    // fromRawValue accepts only the exact text. A case name, a changed capital, a leading or
    // trailing space, or an empty string gives no value.
    for (std::string_view text : {"processExitArm", "Process_exit", " process_exit", "process_exit ", ""}) {
        EXPECT_FALSE(fromRawValue<WakePrimitive>(text)) << text;
    }
    EXPECT_FALSE(fromRawValue<PromptSurface>("hookInject"));
    EXPECT_FALSE(fromRawValue<HookDialect>("kimiCode"));
    EXPECT_FALSE(fromRawValue<WakePayloadDelivery>("fetch_required"));

    // allCases is compared as a vector, so the order of its cases is checked as well as their
    // presence.
    EXPECT_EQ(allCases<WakePrimitive>(), (std::vector{WakePrimitive::processExitArm, WakePrimitive::streamArm,
                                                       WakePrimitive::pollArm, WakePrimitive::httpPush}));
    EXPECT_EQ(allCases<ProviderRegion>(), (std::vector{ProviderRegion::global, ProviderRegion::cn}));
    EXPECT_EQ(allCases<PromptSurface>(), (std::vector{PromptSurface::skill, PromptSurface::hookInject,
                                                       PromptSurface::serverInstructions, PromptSurface::projectRules}));
    EXPECT_EQ(allCases<ProviderForm>(), (std::vector{ProviderForm::cli, ProviderForm::desktop, ProviderForm::server}));
    EXPECT_EQ(rawValue(ProviderForm::desktop), "desktop");

    EXPECT_TRUE(isArmBased(WakePrimitive::pollArm));
    EXPECT_FALSE(isArmBased(WakePrimitive::httpPush));
}

TEST(AgentProviderManifestTest, DerivedProperties) {
    AgentProviderManifest onlyCLIForm{.id = "a", .displayName = "A", .forms = {ProviderForm::cli}};
    // A manifest with forms but no wake primitives has no direct push.
    EXPECT_FALSE(onlyCLIForm.supportsDirectPush());
    onlyCLIForm.wakePrimitives = {{ProviderForm::cli, {}}, {ProviderForm::server, {}}};
    // Empty primitive sets under cli and server still give no direct push, because an httpPush
    // entry is needed.
    EXPECT_FALSE(onlyCLIForm.supportsDirectPush());
    // A push listed under a form the client does not run in still counts.
    onlyCLIForm.wakePrimitives[ProviderForm::desktop] = {WakePrimitive::httpPush};
    EXPECT_TRUE(onlyCLIForm.supportsDirectPush());

    // Each case pairs a manifest with its expected assembly and MCP-only results. Here any of
    // skill roots, MCP registration or hook surface gives an assembly surface, and MCP-only holds
    // only when the registration stands alone.
    struct Case {
        AgentProviderManifest manifest;
        bool assembly;
        bool mcpOnly;
    };
    const Case cases[] = {
        {{.id = "skills", .displayName = "S", .skillRoots = {"~/s"}}, true, false},
        {{.id = "mcp", .displayName = "M", .mcpRegistration = MCPRegistration::JSONFile{"~/m.json", {"k"}}}, true, true},
        {{.id = "hooks", .displayName = "H", .hookSurface = HookSurface{HookSurface::Kind::tomlBlock, "~/c.toml"}},
         true, false},
        {{.id = "mcp-hooks", .displayName = "MH", .mcpRegistration = MCPRegistration::CLICommand{{"a"}, {"r"}},
          .hookSurface = HookSurface{HookSurface::Kind::jsonSettings, "~/s.json"}},
         true, false},
        {{.id = "none", .displayName = "N"}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.manifest.hasAssemblySurface(), c.assembly) << c.manifest.id;
        EXPECT_EQ(c.manifest.isMCPOnly(), c.mcpOnly) << c.manifest.id;
    }
}

TEST(AgentProviderManifestTest, RegistrationLocations) {
    using Format = ConfigLocation::Format;
    // A registration by command line names no file, so location gives no value. Each file kind
    // gives its format, path and key path unchanged, including an empty key path.
    EXPECT_FALSE(MCPRegistration(MCPRegistration::CLICommand{{"mcp", "add"}, {"mcp", "remove"}}).location());
    EXPECT_EQ(MCPRegistration(MCPRegistration::TOMLFile{"~/c.toml", {"mcp", "servers"}}).location(),
              (ConfigLocation{Format::toml, "~/c.toml", {"mcp", "servers"}}));
    EXPECT_EQ(MCPRegistration(MCPRegistration::JSONFile{"~/a.json", {"x"}}).location(),
              (ConfigLocation{Format::json, "~/a.json", {"x"}}));
    EXPECT_EQ(MCPRegistration(MCPRegistration::JSONCFile{"~/a.jsonc", {"x"}}).location(),
              (ConfigLocation{Format::jsonc, "~/a.jsonc", {"x"}}));
    EXPECT_EQ(MCPRegistration(MCPRegistration::YAMLFile{"~/a.yml", {}}).location(),
              (ConfigLocation{Format::yaml, "~/a.yml", {}}));
}

TEST(AgentProviderManifestTest, BinaryIdentityIsAPlainCaseSensitiveSubstringTest) {
    // accepts is a plain substring search on the resolved path, and excludes is the exact negation
    // of contains. So the upper-case path fails contains and passes excludes.
    BinaryIdentity contains{BinaryIdentity::Kind::resolvedPathContains, "/.kimi-code/"};
    BinaryIdentity excludes{BinaryIdentity::Kind::resolvedPathExcludes, "/.kimi-code/"};
    const std::string viaKimiCode = "/Users/a/.kimi-code/bin/kimi";
    const std::string viaHomebrew = "/opt/homebrew/bin/kimi";
    const std::string upperCase = "/Users/a/.KIMI-CODE/bin/kimi";
    EXPECT_TRUE(contains.accepts(viaKimiCode));
    EXPECT_FALSE(contains.accepts(viaHomebrew));
    EXPECT_FALSE(contains.accepts(upperCase));
    EXPECT_FALSE(excludes.accepts(viaKimiCode));
    EXPECT_TRUE(excludes.accepts(viaHomebrew));
    EXPECT_TRUE(excludes.accepts(upperCase));
}

TEST(AgentProviderManifestTest, EqualityComparesSetsAsSetsAndListsInOrder) {
    AgentProviderManifest a{.id = "x", .displayName = "X"};
    AgentProviderManifest b = a;
    // promptSurfaces behaves as a set, so inserting the same two surfaces in either order gives
    // equal manifests.
    a.promptSurfaces.insert(PromptSurface::skill);
    a.promptSurfaces.insert(PromptSurface::projectRules);
    b.promptSurfaces.insert(PromptSurface::projectRules);
    b.promptSurfaces.insert(PromptSurface::skill);
    EXPECT_EQ(a, b);

    // binaryCandidates is an ordered list, so the same paths in swapped order make the manifests
    // differ.
    a.binaryCandidates = {"/a", "/b"};
    b.binaryCandidates = {"/b", "/a"};
    EXPECT_NE(a, b);

    // A form mapped to an empty set differs from an absent form.
    AgentProviderManifest c{.id = "x", .displayName = "X"};
    AgentProviderManifest d = c;
    d.wakePrimitives[ProviderForm::desktop] = {};
    EXPECT_NE(c, d);
}

}  // namespace
}  // namespace lirvex
