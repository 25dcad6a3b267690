/*
 * Checks how a document's delivery target is chosen. AssignmentResolver picks a session by pinned
 * session, pinned client, current holder, then recommendation. TransportSelector turns the pick
 * into arm, push or hook, and RoutingDecision returns both as an assignment plus a route.
 * RoutingContext builds the candidates from a CollabStore ledger: its open sessions, holder, kin
 * set and last picked client become Facts, then an Input.
 */
#include "tests/collaboration-delivery/DeliveryTestSupport.h"

#include <fstream>

namespace lirvex {
namespace {

using AssignmentResolver::Assignment;
using AssignmentResolver::Input;
using AssignmentResolver::Reason;
using DeliveryRouter::Candidate;
using DeliveryRouter::Route;
using RouteTransport = DeliveryRouter::Transport;
using Strings = std::set<std::string>;

// sessionID, provider, cwd, present, armed, documentKin, lastSeenAt
const Candidate codexA{"A", "codex", "/w/app", true, false, false, 100};
// Absent but armed, kin and seen latest, so it shows that absence keeps a session out of
// recommendations while a pin or holder may still name it.
const Candidate codexGone{"G", "codex", "/w/app", false, true, true, 500};
const Candidate claudeKinOld{"K1", "claude", "/x", true, true, true, 100};
const Candidate claudeKinNew{"K2", "claude", "/x", true, false, true, 300};
// Once dots and repeated slashes are normalised this cwd is /w/app, so it counts as project kin of
// /w/app/docs/a.md.
const Candidate geminiProject{"P", "gemini", "/w/./app/../app//", true, false, false, 50};
// Seen later than every other session, so it wins any recency comparison among present gemini
// sessions, but its folder /y holds no document used here.
const Candidate geminiElsewhere{"E", "gemini", "/y", true, false, false, 900};
const Candidate qwenGone{"Q", "qwen", "/y", false, false, false, 10};

struct Case {
    const char* name;
    std::optional<std::string> pinnedSession;
    std::optional<std::string> pinnedClient;
    std::optional<std::string> holder;
    std::vector<Candidate> candidates;
    std::optional<std::string> lastPicked;
    Assignment assignment;
    Route route;
};

// The rules in the order they are tried: pinned session, pinned client, holder, recommendations.
TEST(AssignmentTest, RulesInOrderWithTheirRoutes) {
    // Only gemini accepts pushes here, so unarmed gemini sessions route by push and other unarmed
    // ones by hook; armed sessions route by arm whatever their provider.
    const Strings pushable{"gemini"};
    const std::vector<Candidate> everyone{codexA, codexGone, claudeKinOld, claudeKinNew, geminiProject, geminiElsewhere,
                                          qwenGone};
    // Worked rows: pinned gemini has live sessions P (seen 50) and E (seen 900), neither armed, so
    // the later E wins and routes by push. Pinned claude with holder A picks K1 over K2 because K1
    // is armed, and the assignment records A as the holder it displaces.
    const Case cases[] = {
        {"no sessions, whatever is pinned", "A", "codex", "A", {}, "codex", Assignment::none(),
         {std::nullopt, std::nullopt, RouteTransport::none}},
        {"pinned session that is not alive is still chosen", "G", std::nullopt, std::nullopt, everyone, std::nullopt,
         Assignment::explicit_(codexGone, std::nullopt), {"G", "codex", RouteTransport::arm}},
        {"pinned session replacing the holder", "A", std::nullopt, "K1", everyone, std::nullopt,
         Assignment::explicit_(codexA, "K1"), {"A", "codex", RouteTransport::hook}},
        {"pinned session that holds the task", "K1", std::nullopt, "K1", everyone, std::nullopt,
         Assignment::holder(claudeKinOld), {"K1", "claude", RouteTransport::arm}},
        {"unknown pinned session falls through to the holder", "nobody", std::nullopt, "A", everyone, std::nullopt,
         Assignment::holder(codexA), {"A", "codex", RouteTransport::hook}},
        {"pinned client held by its own absent session", std::nullopt, "codex", "G", everyone, std::nullopt,
         Assignment::holder(codexGone), {"G", "codex", RouteTransport::arm}},
        {"pinned client's best live session replaces another holder", std::nullopt, "claude", "A", everyone,
         std::nullopt, Assignment::explicit_(claudeKinOld, "A"), {"K1", "claude", RouteTransport::arm}},
        {"pinned client without a holder", std::nullopt, "gemini", std::nullopt, everyone, std::nullopt,
         Assignment::explicit_(geminiElsewhere, std::nullopt), {"E", "gemini", RouteTransport::push}},
        {"pinned client whose sessions are all gone waits", std::nullopt, "qwen", std::nullopt, everyone, std::nullopt,
         Assignment::waiting("qwen"), {std::nullopt, "qwen", RouteTransport::hook}},
        {"pinned client with no session at all", std::nullopt, "kimi", std::nullopt, everyone, std::nullopt,
         Assignment::none(), {std::nullopt, std::nullopt, RouteTransport::none}},
        {"live holder", std::nullopt, std::nullopt, "K2", everyone, "gemini", Assignment::holder(claudeKinNew),
         {"K2", "claude", RouteTransport::hook}},
        {"absent holder is not replaced", std::nullopt, std::nullopt, "G", everyone, "gemini", Assignment::none(),
         {std::nullopt, std::nullopt, RouteTransport::none}},
        {"holder not among the open sessions", std::nullopt, std::nullopt, "Z", everyone, "gemini", Assignment::none(),
         {std::nullopt, std::nullopt, RouteTransport::none}},
        {"document kin: armed beats seen later; absent kin ignored", std::nullopt, std::nullopt, std::nullopt, everyone,
         "gemini", Assignment::recommended(claudeKinOld, Reason::documentKin), {"K1", "claude", RouteTransport::arm}},
        {"project kin", std::nullopt, std::nullopt, std::nullopt, {codexGone, geminiElsewhere, geminiProject}, "gemini",
         Assignment::recommended(geminiProject, Reason::projectKin), {"P", "gemini", RouteTransport::push}},
        {"client kin", std::nullopt, std::nullopt, std::nullopt, {codexGone, geminiElsewhere, qwenGone}, "gemini",
         Assignment::recommended(geminiElsewhere, Reason::clientKin), {"E", "gemini", RouteTransport::push}},
        {"client kin needs a live session", std::nullopt, std::nullopt, std::nullopt, {geminiElsewhere, qwenGone},
         "qwen", Assignment::none(), {std::nullopt, std::nullopt, RouteTransport::none}},
        {"nothing to recommend", std::nullopt, std::nullopt, std::nullopt, {geminiElsewhere}, std::nullopt,
         Assignment::none(), {std::nullopt, std::nullopt, RouteTransport::none}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Input input{"/w/app/docs/a.md", c.pinnedSession, c.pinnedClient, c.holder, c.candidates, c.lastPicked,
                    "/home/ada"};
        auto decision = RoutingDecision::decide(input, pushable);
        EXPECT_EQ(decision.assignment, c.assignment);
        EXPECT_EQ(decision.route, c.route);
        // Only a recommendation asks for a claim; explicit, holder, waiting and none assignments
        // do not.
        EXPECT_EQ(decision.assignment.requiresClaim(),
                  std::holds_alternative<Assignment::Recommended>(c.assignment.value));
    }
}

// An armed session beats any unarmed one regardless of recency, then the larger lastSeenAt wins,
// and an exact tie keeps the earlier list position; an empty list gives no pick.
TEST(AssignmentTest, BestPrefersArmedThenLatestThenFirstListed) {
    const Candidate first{"1", "codex", "/", true, false, false, 200};
    const Candidate tie{"2", "codex", "/", true, false, false, 200};
    const Candidate later{"3", "codex", "/", true, false, false, 300};
    const Candidate armedEarly{"4", "codex", "/", true, true, false, 10};
    struct BestCase {
        std::vector<Candidate> list;
        std::optional<std::string> picked;
    };
    // The second and third rows differ only in order, so the pick flips from 1 to 2; in the last
    // row the armed session seen at 10 beats one seen at 300.
    const BestCase cases[] = {
        {{}, std::nullopt},
        {{first, tie}, "1"},
        {{tie, first}, "2"},
        {{first, later, tie}, "3"},
        {{later, armedEarly, first}, "4"},
    };
    for (const auto& c : cases) {
        auto pick = AssignmentResolver::best(c.list);
        EXPECT_EQ(pick ? std::optional<std::string>(pick->sessionID) : std::nullopt, c.picked);
    }
}

// The match holds when the document's folder is the working directory or lies beneath it, after
// dot segments and trailing slashes are normalised and a leading tilde is expanded with the given
// home folder.
TEST(AssignmentTest, WorkingDirectoryContainsTheDocumentsFolder) {
    struct FolderCase {
        const char* cwd;
        const char* doc;
        bool matches;
    };
    // Matching follows path components: /work/ap is a string prefix of /work/app but not its
    // parent, and a cwd equal to the document file itself is not its folder. Relative paths, empty
    // paths and ~bob never match.
    const FolderCase cases[] = {
        {"/work/app", "/work/app/docs/a.md", true},
        {"/work/ap", "/work/app/docs/a.md", false},
        {"/work/app/docs", "/work/app/docs/a.md", true},
        {"/work/app/docs/a.md", "/work/app/docs/a.md", false},
        {"/work/app/", "/work/app/a.md", true},
        {"/work/x/../app/./", "/work/app/docs/a.md", true},
        {"~/app", "/home/ada/app/a.md", true},
        {"~", "/home/ada/a.md", true},
        {"~bob/app", "/home/ada/app/a.md", false},
        {"app", "/work/app/a.md", false},
        {"", "/a.md", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cwd) + " / " + c.doc);
        EXPECT_EQ(AssignmentResolver::containsDocument(c.cwd, c.doc, "/home/ada"), c.matches);
    }
    // Without a home folder a tilde path cannot be expanded, so it matches nothing.
    EXPECT_FALSE(AssignmentResolver::containsDocument("~/app", "/home/ada/app/a.md", std::nullopt));
}

// Armed wins first, then push when the provider is in the pushable set, else hook. Raw values are
// snake_case and parsing is exact, so camelCase or unknown spellings give no value.
TEST(TransportTest, ArmThenPushThenHook) {
    const Strings pushable{"codex"};
    struct TransportCase {
        bool armed;
        std::string provider;
        RouteTransport transport;
    };
    const TransportCase cases[] = {
        {true, "codex", RouteTransport::arm},
        {false, "codex", RouteTransport::push},
        {true, "claude", RouteTransport::arm},
        {false, "claude", RouteTransport::hook},
    };
    for (const auto& c : cases) {
        Candidate candidate{"s", c.provider, "/", true, c.armed, false, 0};
        EXPECT_EQ(TransportSelector::select(candidate, pushable), c.transport);
    }
    EXPECT_EQ(rawValue(RouteTransport::hook), "hook");
    EXPECT_EQ(fromRawValue<RouteTransport>("none"), RouteTransport::none);
    EXPECT_EQ(fromRawValue<RouteTransport>("hook_inject"), std::nullopt);
    EXPECT_EQ(rawValue(Reason::projectKin), "project_kin");
    EXPECT_EQ(fromRawValue<Reason>("client_kin"), Reason::clientKin);
    EXPECT_EQ(fromRawValue<Reason>("documentKin"), std::nullopt);
}

// With no pins or holder, K2 is document kin and outranks codexA's project kin, and claude is
// pushable, so K2 gets push. With A passed as the final argument, the route goes to A by hook
// instead, since codex is not pushable in that call.
TEST(TransportTest, RouteShortcutDropsTheAssignment) {
    const std::vector<Candidate> candidates{codexA, claudeKinNew};
    EXPECT_EQ(DeliveryRouter::route(std::nullopt, std::nullopt, "/w/app/a.md", candidates, std::nullopt, {"claude"},
                                    std::nullopt),
              (Route{"K2", "claude", RouteTransport::push}));
    EXPECT_EQ(DeliveryRouter::route(std::nullopt, std::nullopt, "/w/app/a.md", candidates, std::nullopt, {}, "A"),
              (Route{"A", "codex", RouteTransport::hook}));
}

// A ledger row is alive unless its lifecycle is ended or it carries an endedAt time; a row with
// neither is alive.
TEST(RoutingContextTest, LedgerLiveness) {
    struct LivenessCase {
        std::optional<std::string> lifecycle;
        std::optional<double> endedAt;
        bool alive;
    };
    const LivenessCase cases[] = {
        {"ended", std::nullopt, false},
        {"idle", 50.0, false},
        {std::nullopt, std::nullopt, true},
        {"working", std::nullopt, true},
        {"ended", 50.0, false},
    };
    for (const auto& c : cases) {
        CollabSessionRow row;
        row.lifecycle = c.lifecycle;
        row.endedAt = c.endedAt;
        EXPECT_EQ(RoutingContext::aliveByLedger(row), c.alive) << c.lifecycle.value_or("<none>");
    }
}

// Each test gets a real store in a fresh folder, whose liveness check accepts every session.
class RoutingFactsTest : public test::DeliveryLedgerFixture {};

// The facts come from the store; the lease is judged against the time the host passes in.
TEST_F(RoutingFactsTest, FactsAndInputFromTheStore) {
    const std::string task = collab->ensureDocumentTask("/w/app/a.md", 10);
    collab->registerSession({.sessionID = "s-old",
                             .provider = "codex",
                             .cwd = "/w/app",
                             .lifecycle = "working",
                             .at = 20});
    collab->registerSession({.sessionID = "s-new", .provider = "claude", .cwd = "/w", .lifecycle = "idle", .at = 30});
    collab->registerSession({.sessionID = "s-end",
                             .provider = "codex",
                             .cwd = "/w",
                             .lifecycle = "ended",
                             .endedAt = 35.0,
                             .at = 35});
    collab->setRuntimeMeta(std::string(CollabStore::lastPickedClientKey), "claude", 40);
    auto claim = collab->claimTask(task, "s-old", 50);

    // At 60 the ended s-end is left out of the open sessions. s-new (seen 30) comes before s-old
    // (seen 20), and the claimer s-old is both holder and document kin.
    auto facts = RoutingContext::facts(*collab, task, 60);
    ASSERT_EQ(facts.openSessions.size(), 2u);
    EXPECT_EQ(facts.openSessions[0].sessionID, "s-new");
    EXPECT_EQ(facts.openSessions[1].sessionID, "s-old");
    EXPECT_EQ(facts.holder, "s-old");
    EXPECT_TRUE(facts.kinSessionIDs.count("s-old"));
    EXPECT_EQ(facts.lastPickedClient, "claude");

    // Past the lease the holder stays while the store still sees its session.
    EXPECT_EQ(RoutingContext::facts(*collab, task, claim.leaseUntil + 1).holder, "s-old");

    int calls = 0;
    // The callback runs once per open session and decides present, the set decides armed, and kin
    // and lastSeenAt come from the facts. So s-new is armed but not present, while s-old is
    // present and kin but not armed.
    auto input = RoutingContext::input("/w/app/a.md", "pin", std::nullopt, facts, {"s-new"},
                                       [&](const CollabSessionRow& row) {
                                           ++calls;
                                           return row.sessionID == "s-old";
                                       });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(input.docPath, "/w/app/a.md");
    EXPECT_EQ(input.pinnedSessionID, "pin");
    EXPECT_EQ(input.holder, "s-old");
    EXPECT_EQ(input.lastPickedClient, "claude");
    const std::vector<Candidate> expected{{"s-new", "claude", "/w", false, true, false, 30},
                                          {"s-old", "codex", "/w/app", true, false, true, 20}};
    EXPECT_EQ(input.candidates, expected);
}

// When the store's liveness check rejects every session, the holder lasts only while the lease
// runs. It is s-1 one second before leaseUntil and gone at leaseUntil exactly.
TEST_F(RoutingFactsTest, LapsedLeaseOfAGoneHolderFreesTheTask) {
    auto gone = std::make_shared<CollabStore>(storeDir(), CollabStoreRole::app,
                                              [](const CollabSessionRow&) { return false; });
    const std::string task = gone->ensureDocumentTask("/w/app/a.md", 10);
    gone->registerSession({.sessionID = "s-1", .provider = "codex", .cwd = "/w/app", .lifecycle = "working", .at = 20});
    auto claim = gone->claimTask(task, "s-1", 50);
    EXPECT_EQ(RoutingContext::facts(*gone, task, claim.leaseUntil - 1).holder, "s-1");
    EXPECT_EQ(RoutingContext::facts(*gone, task, claim.leaseUntil).holder, std::nullopt);
}

// Overwriting the database file with text makes reading fail, and facts then comes back as a
// default, empty Facts.
TEST_F(RoutingFactsTest, AnUnreadableStoreGivesNoFacts) {
    std::filesystem::create_directories(storeDir());
    std::ofstream(storeDir() / "store.sqlite") << "not a database";
    EXPECT_EQ(RoutingContext::facts(*collab, "doc:/w/a.md", 0), RoutingContext::Facts{});
}

}  // namespace
}  // namespace lirvex
