/*
 * Checks how quickly an agent will see a delivery and how that is shown. DeliveryTierDerivation
 * rates a provider manifest (forms, wake primitives per form, hook surface, stop loss) with the
 * observed form and transport and whether the session is armed now. DeliveryTierPresentation turns
 * each tier into a symbol and texts. Also covers built-in direct push surfaces, the loopback test
 * for push URLs, and how Presence condenses sessions into one state.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using Tier = DeliveryTier;
using Transport = CollabDeliveryTransport;

// Sets a fixed id and only the fields the tier derivation reads in these tests.
AgentProviderManifest manifest(std::set<ProviderForm> forms, std::map<ProviderForm, std::set<WakePrimitive>> wake,
                               std::optional<HookSurfaceCapability> hooks, std::optional<StopLossSemantics> stopLoss) {
    AgentProviderManifest m;
    m.id = "m";
    m.forms = std::move(forms);
    m.wakePrimitives = std::move(wake);
    m.hooks = hooks;
    m.stopLoss = stopLoss;
    return m;
}

// In the rows below, manifests with the first surface and no engine-capped stop loss fall back to
// turnEnd, while the one with the second falls back to nextPrompt.
const HookSurfaceCapability holdsTurn{3, true, true, HookSurfaceCapability::FailMode::failOpen};
const HookSurfaceCapability injectsOnly{1, true, false, HookSurfaceCapability::FailMode::failOpen};

const auto cli = ProviderForm::cli;
const auto desktop = ProviderForm::desktop;
const auto exitArm = WakePrimitive::processExitArm;
const auto pollArm = WakePrimitive::pollArm;

// Hooks that hold the turn; arms by process exit and by polling on the command line.
const auto armsAndHolds = manifest({cli}, {{cli, {pollArm, exitArm}}}, holdsTurn, std::nullopt);
const auto pollsOnly = manifest({cli}, {{cli, {pollArm}}}, std::nullopt, std::nullopt);
const auto cappedHooks = manifest({cli}, {}, holdsTurn, StopLossSemantics::engineCapped);
const auto flaggedHooks = manifest({cli}, {}, holdsTurn, StopLossSemantics::payloadFlag);
const auto nothing = manifest({cli}, {}, std::nullopt, std::nullopt);
// No command-line form: its desktop form is pushed to over HTTP.
const auto desktopPush = manifest({desktop, ProviderForm::server}, {{cli, {exitArm}}, {desktop, {WakePrimitive::httpPush}}},
                                  injectsOnly, std::nullopt);

// An observed or confirmed arm rates by the wake primitives listed for the form in use: process
// exit gives realtime, polling nearRealtime. A confirmed push is realtime only where that form
// lists httpPush. Otherwise hooks decide: turnEnd when they hold the turn without an engine cap,
// nextPrompt when capped or inject-only, pullOnly with no hooks.
TEST(DeliveryTierTest, TierFromManifestAndEvidence) {
    struct Case {
        const char* name;
        AgentProviderManifest manifest;
        std::optional<ProviderForm> form;
        std::optional<Transport> confirmed;
        bool armedNow;
        Tier tier;
    };
    // Primitives are looked up for the seen form or, with none seen, for a form the manifest
    // lists. So a desktop session ignores cli arms, and desktopPush reaches its exitArm only when
    // cli is seen explicitly.
    const Case cases[] = {
        {"armed by process exit", armsAndHolds, std::nullopt, std::nullopt, true, Tier::realtime},
        {"armed by polling", pollsOnly, std::nullopt, std::nullopt, true, Tier::nearRealtime},
        {"armed but no arm to offer, nothing else", nothing, std::nullopt, std::nullopt, true, Tier::pullOnly},
        {"armed but no arm to offer, capped hooks", cappedHooks, std::nullopt, std::nullopt, true, Tier::nextPrompt},
        {"flagged stop loss holds the turn", flaggedHooks, std::nullopt, std::nullopt, false, Tier::turnEnd},
        {"confirmed by arm", armsAndHolds, std::nullopt, Transport::arm, false, Tier::realtime},
        {"confirmed by arm, polls", pollsOnly, std::nullopt, Transport::arm, false, Tier::nearRealtime},
        {"confirmed by push without http push", armsAndHolds, std::nullopt, Transport::push, false, Tier::turnEnd},
        {"confirmed by push without push or hooks", pollsOnly, std::nullopt, Transport::push, false, Tier::pullOnly},
        {"confirmed by hook", armsAndHolds, std::nullopt, Transport::hookInject, false, Tier::turnEnd},
        {"confirmed by pull", armsAndHolds, std::nullopt, Transport::pull, false, Tier::turnEnd},
        {"desktop seen, primitives listed for cli only", armsAndHolds, desktop, Transport::arm, true, Tier::turnEnd},
        {"no cli form: another listed form", desktopPush, std::nullopt, Transport::push, false, Tier::realtime},
        {"no cli form, armed: nothing to arm there", desktopPush, std::nullopt, std::nullopt, true, Tier::nextPrompt},
        {"cli seen on a manifest without cli", desktopPush, cli, std::nullopt, true, Tier::realtime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryTierEvidence evidence{c.form, c.confirmed, 42.0};
        EXPECT_EQ(DeliveryTierDerivation::tier(c.manifest, evidence, c.armedNow), c.tier);
    }
    // When the given primitive is not listed for the form, or none is given, this overload falls
    // back to the hook tier.
    EXPECT_EQ(DeliveryTierDerivation::tier(armsAndHolds, cli, WakePrimitive::streamArm), Tier::turnEnd);
    EXPECT_EQ(DeliveryTierDerivation::tier(armsAndHolds, cli, std::nullopt), Tier::turnEnd);
    EXPECT_EQ(DeliveryTierDerivation::tier(nothing, DeliveryTierEvidence::none(), false), Tier::pullOnly);
}

// allDeliveryTiers runs from notConnected at 0 to realtime at 5. The raw integer round-trips
// through deliveryTier, and integers outside 0 to 5 give no tier.
TEST(DeliveryTierTest, OrderRawValuesAndTexts) {
    struct Case {
        Tier tier;
        int raw;
        const char* symbol;
        const char* label;
        const char* feedback;
    };
    const Case cases[] = {
        {Tier::notConnected, 0, "\u00D7", "未接入", "已保存。还没有 AI 接入这份文档——接入后会自动送达。"},
        {Tier::pullOnly, 1, "\u25CB", "等 AI 自己来取", "已送出。等 AI 主动来取，或回到终端提醒它读取批注。"},
        {Tier::nextPrompt, 2, "\u25D0", "等下次开口时送达",
         "已送出。回到终端对 AI 说一句话（哪怕只是「继续」），这批批注会随之送达。"},
        {Tier::turnEnd, 3, "\u25CF", "本回合结束前送达", "已送出。AI 在当前回合结束前会看到。"},
        {Tier::nearRealtime, 4, "\u25D1", "准实时", "已送出。AI 会在下个轮询周期内收到。"},
        {Tier::realtime, 5, "\u26A1", "实时送达", "已送达。AI 已被唤醒，处理中。"},
    };
    ASSERT_EQ(allDeliveryTiers.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allDeliveryTiers[i], c.tier);
        EXPECT_EQ(static_cast<int>(c.tier), c.raw);
        EXPECT_EQ(deliveryTier(c.raw), c.tier);
        EXPECT_EQ(DeliveryTierPresentation::symbol(c.tier), c.symbol);
        EXPECT_EQ(DeliveryTierPresentation::label(c.tier), c.label);
        EXPECT_EQ(DeliveryTierPresentation::submitFeedback(c.tier), c.feedback);
        if (i > 0) {
            EXPECT_LT(cases[i - 1].tier, c.tier);
        }
    }
    EXPECT_EQ(deliveryTier(-1), std::nullopt);
    EXPECT_EQ(deliveryTier(6), std::nullopt);
}

// When the first flag is true the status label ignores the second; when it is false, the second
// flag picks between two waiting labels.
TEST(DeliveryTierTest, SummonAndStatusTexts) {
    EXPECT_EQ(DeliveryTierPresentation::summonText("lirvex wake wait"),
              "批注在等一位执行者。把这行命令拷贝到你平时用的 AI 终端里运行，它就会接手：lirvex wake wait");
    EXPECT_EQ(DeliveryTierPresentation::messageStatusLabel(true, false), "AI 已收到");
    EXPECT_EQ(DeliveryTierPresentation::messageStatusLabel(true, true), "AI 已收到");
    EXPECT_EQ(DeliveryTierPresentation::messageStatusLabel(false, true), "已送出 \u00B7 等待处理");
    EXPECT_EQ(DeliveryTierPresentation::messageStatusLabel(false, false), "已送出 \u00B7 等待执行者");
}

// Only the exact lowercase name codex has a built-in surface, a command whose vendor session and
// payload file are filled through placeholders. Surfaces compare by kind and full argument list,
// so a command and a loopback URL with the same text differ.
TEST(DirectPushTest, BuiltinSurface) {
    auto codex = DirectPushSurface::builtin("codex");
    ASSERT_TRUE(codex);
    EXPECT_EQ(*codex, DirectPushSurface::command({"codex", "queue", "--thread", "{vendor_session}", "--message-file",
                                                  "{payload_file}"}));
    EXPECT_EQ(DirectPushSurface::builtin("Codex"), std::nullopt);
    EXPECT_EQ(DirectPushSurface::builtin("claude"), std::nullopt);
    EXPECT_EQ(DirectPushSurface::sessionPlaceholder, "{session}");
    EXPECT_NE(DirectPushSurface::command({"a"}), DirectPushSurface::loopbackHTTP("a"));
    EXPECT_NE(DirectPushSurface::command({"a", "b"}), DirectPushSurface::command({"a"}));
}

// Loopback needs an http or https scheme in any letter case and a host that is localhost,
// bracketed ::1, or a four-part 127 address with each part a plain decimal from 0 to 255. Leading
// zeros, short forms, bad parts, longer hostnames, user info and a single slash after the scheme
// are rejected.
TEST(DirectPushTest, LoopbackOnly) {
    struct Case {
        const char* url;
        bool loopback;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8765/wake", true},
        {"HTTPS://LOCALHOST/x", true},
        {"http://127.255.9.0", true},
        {"http://[::1]:9000/", true},
        {"http://127.000.0.1/", false},
        {"http://127.0.0.256/", false},
        {"http://127.1/", false},
        {"http://10.0.0.1/", false},
        {"ftp://localhost/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://localhost.example.com/", false},
        {"http://127.0.0.-1/", false},
        {"http://127.0.0./", false},
        {"http://localhost@example.com/", false},
        {"http:/localhost/path", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = URL::parse(c.url);
        // Every row must parse, so a false result comes from the loopback test itself.
        ASSERT_TRUE(url);
        EXPECT_EQ(DirectPushSurface::isLoopback(*url), c.loopback);
    }
}

// A present session bound to or armed for the document gives workingOnDocument, even beside an
// absent one. With the first flag set and no present session the state is connectedAway; with it
// clear, a present session gives connectedPresent and none gives notConnected. An ended lifecycle
// makes a session not present even when alive.
TEST(PresenceTest, StateFromSessions) {
    using Presence::Session;
    using Presence::State;
    // id, provider, cwd, lifecycle, alive, armed, armedForDocument, boundToDocument, lastSeenAt
    const Session endedButAlive{"e", "codex", "/w", "ended", true, true, true, true, 9};
    const Session away{"a", "codex", "/w", "idle", false, false, false, true, 9};
    const Session here{"h", "codex", "/w", std::nullopt, true, true, false, false, 9};
    const Session bound{"b", "codex", "/w", "working", true, false, false, true, 9};
    const Session armedHere{"r", "codex", "/w", "armed", true, true, true, false, 9};
    struct Case {
        bool ready;
        std::vector<Session> sessions;
        State state;
    };
    const Case cases[] = {
        {false, {}, State::notConnected},
        {true, {}, State::connectedAway},
        {false, {endedButAlive, away}, State::notConnected},
        {true, {endedButAlive}, State::connectedAway},
        {false, {here}, State::connectedPresent},
        {true, {here, bound}, State::workingOnDocument},
        {true, {away, armedHere}, State::workingOnDocument},
    };
    for (const auto& c : cases) EXPECT_EQ(Presence::derive(c.ready, c.sessions), c.state);
    EXPECT_FALSE(endedButAlive.isPresent());
    EXPECT_EQ(rawValue(State::workingOnDocument), "working_on_document");
    EXPECT_EQ(fromRawValue<State>("connected_away"), State::connectedAway);
    EXPECT_EQ(fromRawValue<State>("connectedAway"), std::nullopt);
}

}  // namespace
}  // namespace lirvex
