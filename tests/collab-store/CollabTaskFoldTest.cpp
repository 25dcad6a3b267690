/*
 * Checks the task fold and the ledger helpers around it. Table-driven cases feed CollabStore::fold
 * a list of action rows for task "T". Each result is compared whole against a default snapshot
 * that a case edits by hand, so a field the fold sets but a case leaves unedited fails the test.
 * Further tests pin the lease predicates, the canonical JSON payload encoding, the SHA-256 change
 * dedupe key against a digest computed separately with OpenSSL, disposition and session parsing,
 * and the SQLite statement helpers on a live store from the fixture.
 */
#include "tests/collab-store/CollabStoreFixture.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace lirvex::test {
namespace {

using Row = CollabStore::FoldRow;

// Arguments follow the FoldRow field order: sequence number, action kind, optional JSON payload
// text, time in seconds and acting session. Payload and actor default to absent and time to 0, so
// most rows only need to name their kind.
Row row(std::int64_t seq, std::string kind, std::optional<std::string> payload = std::nullopt, double at = 0,
        std::optional<std::string> actor = std::nullopt) {
    return {seq, std::move(kind), std::move(payload), at, std::move(actor)};
}

// Each expected snapshot starts with the same task id that fold is given below, then applies only
// the fields a case expects to change, so equality also proves every other field kept its initial
// value.
CollabTaskSnapshot snapshot(std::function<void(CollabTaskSnapshot&)> edit) {
    // The initial snapshot, as a fold of no rows gives it.
    CollabTaskSnapshot s;
    s.taskID.assign(1, 'T');
    edit(s);
    return s;
}

TEST(TaskFoldTest, FoldsActionSequences) {
    // Base time for claims, in seconds; the lease expectations below are offsets from it, e.g. a
    // default lease from a claim at T ends at 10000 + 1800 = 11800.
    const double T = 10000;
    struct Case {
        const char* name;
        std::vector<Row> rows;
        CollabTaskSnapshot expected;
    };
    const Case cases[] = {
        {"no actions", {}, snapshot([](auto&) {})},  // declared, unclaimed, cursor 0, no rounds
        {"declared with title and parent, later title wins",
         {row(1, "task_declared", R"({"title":"a","parent":"P"})"), row(2, "task_declared", R"({"title":"b"})"),
          row(3, "task_declared", R"({"title":7})")},
         snapshot([](auto& s) {
             // Row 2 replaces the title with "b". Row 3's numeric title is ignored rather than
             // clearing it. The parent from row 1 survives because rows 2 and 3 name none.
             s.title = "b";
             s.parentTaskID = "P";
         })},
        {"change without round awaits review, round revises, change after round awaits recheck",
         {row(1, "change_recorded"), row(2, "round_submitted"), row(3, "change_recorded")},
         snapshot([](auto& s) {
             // State walks awaitingReview (a change with no round yet), then revising (the round),
             // then awaitingRecheck (a change after a round), and one round is counted.
             s.state = CollabTaskState::awaitingRecheck;
             s.roundCount = 1;
         })},
        {"acceptance is final; rounds after it are not counted",
         {row(1, "round_submitted"), row(2, "task_accepted", R"({"legacy_threads":["a","b"]})"),
          row(3, "round_submitted"), row(4, "change_recorded")},
         snapshot([](auto& s) {
             // Once accepted the state stays put: row 3's round is not counted, so roundCount
             // stays 1, and row 4's change does not leave the accepted state.
             s.state = CollabTaskState::accepted;
             s.roundCount = 1;
             s.legacyThreadIDs = {"a", "b"};
         })},
        {"acceptance with a non-string thread keeps no threads",
         {row(1, "task_accepted", R"({"legacy_threads":["a",1]})")},
         snapshot([](auto& s) { s.state = CollabTaskState::accepted; })},
        {"ack without payload covers the latest round; the cursor never moves back",
         {row(1, "round_submitted"), row(2, "round_submitted"), row(3, "round_submitted"), row(4, "ack"),
          row(5, "ack", R"({"covers_seq":2})"), row(6, "ack", R"({"covers_seq":2.5})")},
         snapshot([](auto& s) {
             // The third round is the last row that moves state, so the task is revising. The bare
             // ack at seq 4 sets the cursor to the newest round, 3. The ack covering 2 would move
             // it back and is ignored, and 2.5 is not a whole number and is ignored too.
             s.state = CollabTaskState::revising;
             s.roundCount = 3;
             s.queueCursor = 3;
         })},
        {"ack before any round leaves the cursor at 0", {row(1, "ack")}, snapshot([](auto&) {})},
        {"ack with an integral float", {row(1, "ack", R"({"covers_seq":4.0})")},
         snapshot([](auto& s) { s.queueCursor = 4; })},
        {"claim with lease_until 0 gets the default lease",
         {row(1, "task_claimed", R"({"session_id":"A","lease_until":0})", T)}, snapshot([&](auto& s) {
             // A lease_until of 0 counts as unset, so the lease runs the default 1800 seconds from
             // the row's time: 10000 + 1800 = 11800.
             s.claimedBy = "A";
             s.claimedAt = T;
             s.leaseUntil = T + 1800;
         })},
        {"claim with a lease end", {row(1, "task_claimed", R"({"session_id":"A","lease_until":12345})", T)},
         snapshot([&](auto& s) {
             // A nonzero lease_until is taken as given, not derived from the claim time.
             s.claimedBy = "A";
             s.claimedAt = T;
             s.leaseUntil = 12345;
         })},
        {"the holder's later change extends the lease, claimedAt stays",
         {row(1, "task_claimed", R"({"session_id":"A"})", T, "A"), row(2, "change_recorded", "{}", T + 3600, "A")},
         snapshot([&](auto& s) {
             // The change by holder A at T + 3600 restarts the default lease from that row's time,
             // 10000 + 3600 + 1800 = 15400, while claimedAt keeps the claim row's time.
             s.state = CollabTaskState::awaitingReview;
             s.claimedBy = "A";
             s.claimedAt = T;
             s.leaseUntil = T + 3600 + 1800;
         })},
        {"another session's change or a change without session does not extend",
         {row(1, "task_claimed", R"({"session_id":"A"})", T, "A"), row(2, "change_recorded", "{}", T + 3600, "B"),
          row(3, "change_recorded", "{}", T + 3700)},
         snapshot([&](auto& s) {
             // Only the claim's own 1800-second lease remains. B is not the holder and row 3 names
             // no actor, so neither row extends it, though both still set the review state.
             s.state = CollabTaskState::awaitingReview;
             s.claimedBy = "A";
             s.claimedAt = T;
             s.leaseUntil = T + 1800;
         })},
        {"an actor naming another session does not fall back to the payload",
         {row(1, "task_claimed", R"({"session_id":"A"})", T), row(2, "ack", R"({"session_id":"A"})", T + 900, "B")},
         snapshot([&](auto& s) {
             // The row's actor B decides who acted; the payload's session A is not consulted when
             // an actor is present, so this ack does not extend A's lease.
             s.claimedBy = "A";
             s.claimedAt = T;
             s.leaseUntil = T + 1800;
         })},
        {"without an actor the payload's session extends; an earlier end is never pulled back",
         {row(1, "task_claimed", R"({"session_id":"A","lease_until":99999})", T),
          row(2, "lease_renewed", R"({"session_id":"A","lease_until":1})", T + 100)},
         snapshot([&](auto& s) {
             // With no actor, the payload's session A counts as the holder. The renewal's end of 1
             // is earlier than 99999, though, and the lease end only ever moves later.
             s.claimedBy = "A";
             s.claimedAt = T;
             s.leaseUntil = 99999;
         })},
        {"release clears the claim whoever it names",
         {row(1, "task_claimed", R"({"session_id":"A"})", T), row(2, "task_released", R"({"session_id":"B"})", T)},
         snapshot([](auto&) {})},
        {"claim without a session clears an existing claim",
         {row(1, "task_claimed", R"({"session_id":"A"})", T), row(2, "task_claimed", "not json", T)},
         snapshot([](auto&) {})},
        {"reassignment makes the new holder and does not extend by itself",
         {row(1, "task_claimed", R"({"session_id":"A"})", T), row(2, "task_reassigned", R"({"to":"B","by":"user"})", T + 60)},
         snapshot([&](auto& s) {
             // B becomes the holder, with claimedAt and a fresh default lease both taken from the
             // reassignment row's time: 10000 + 60 + 1800 = 11860.
             s.claimedBy = "B";
             s.claimedAt = T + 60;
             s.leaseUntil = T + 60 + 1800;
         })},
        {"unknown kinds change nothing but still extend the holder's lease",
         {row(1, "task_claimed", R"({"session_id":"A"})", T), row(2, "something_new", "[]", T + 1000, "A")},
         snapshot([&](auto& s) {
             // The unknown kind leaves every field but the lease alone. Because its actor is the
             // holder, the lease moves to T + 1000 + 1800 = T + 2800.
             s.claimedBy = "A";
             s.claimedAt = T;
             s.leaseUntil = T + 2800;
         })},
    };
    // The case name is streamed into the failure message so a broken entry of the table can be
    // identified.
    for (const auto& c : cases) EXPECT_EQ(CollabStore::fold("T", c.rows), c.expected) << c.name;
}

TEST(TaskFoldTest, LeasePredicates) {
    CollabTaskSnapshot s;
    // A snapshot with no claim and no lease end is never expired.
    EXPECT_FALSE(s.isLeaseExpired(5));
    int asked = 0;
    // Both callbacks count their calls in asked, so the test can see exactly when activeHolder
    // consults the session check.
    auto present = [&](const std::string&) {
        ++asked;
        return true;
    };
    auto absent = [&](const std::string&) {
        ++asked;
        return false;
    };
    // No claim gives no holder without asking the callback; asked is still 0 at the check below.
    EXPECT_EQ(s.activeHolder(5, absent), std::nullopt);
    s.claimedBy = "A";
    EXPECT_FALSE(s.isLeaseExpired(5));
    EXPECT_EQ(s.activeHolder(5, absent), "A");  // no lease end: the claim stands
    s.leaseUntil = 10;
    EXPECT_FALSE(s.isLeaseExpired(9.9));
    // Expiry is inclusive: a lease ending at 10 is over at exactly 10, but not at 9.9.
    EXPECT_TRUE(s.isLeaseExpired(10));
    EXPECT_EQ(s.activeHolder(9, absent), "A");
    EXPECT_EQ(asked, 0);  // a live lease never asks
    // Once the lease is over the callback decides: a session reported present keeps the claim, an
    // absent one loses it, and each of the two calls asks once.
    EXPECT_EQ(s.activeHolder(10, present), "A");
    EXPECT_EQ(s.activeHolder(10, absent), std::nullopt);
    EXPECT_EQ(asked, 2);
}

TEST(PayloadTest, EncodesCompactSortedWithEscapedSlashes) {
    // Keys are written in sorted order whatever order they were given in, with no spaces.
    EXPECT_EQ(encodePayload({{"to", "x"}, {"by", "user"}}), R"({"by":"user","to":"x"})");
    // Forward slashes are escaped as \/, while non-ASCII text stays as raw UTF-8 bytes.
    EXPECT_EQ(encodePayload({{"path", "/a/b"}, {"title", "审阅 计划.md"}}), R"({"path":"\/a\/b","title":"审阅 计划.md"})");
    // Doubles with no fraction print as integers, so 1800.0 + 1e9 becomes 1000001800, while 1.5
    // keeps its fraction.
    EXPECT_EQ(encodePayload({{"lease_until", 1800.0 + 1e9}, {"at", 1.5}, {"n", 2}}),
              R"({"at":1.5,"lease_until":1000001800,"n":2})");
    // Sorting reaches nested objects; array elements keep their order.
    EXPECT_EQ(encodePayload({{"nested", {{"b", 1}, {"a", {1, 2}}}}}), R"({"nested":{"a":[1,2],"b":1}})");
    // A NaN has no JSON form, so the whole encoding yields the empty string instead of throwing.
    EXPECT_EQ(encodePayload({{"bad", std::numeric_limits<double>::quiet_NaN()}}), "");
    // The invalid byte 0xFF is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD.
    EXPECT_EQ(encodePayload({{"text", std::string("a\xFF")}}), "{\"text\":\"a\xEF\xBF\xBD\"}");
}

// Computes SHA-256 with OpenSSL's one-shot EVP_Digest and spells each digest byte as two lowercase
// hex digits, high nibble first, so byte 0xAB becomes "ab". The 32-byte digest gives 64
// characters.
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

TEST(PayloadTest, ChangeDedupeKeyMatchesAnIndependentDigest) {
    // a has every field set and b lacks a before hash and a summary. bEmptyBefore differs from b
    // only by an empty before hash and a summary, and neither may change the key.
    const CollabChangeFile a{"/w/a.md", "b1", "a1", "first"};
    const CollabChangeFile b{"/w/b.md", std::nullopt, "a2", std::nullopt};
    const CollabChangeFile bEmptyBefore{"/w/b.md", "", "a2", "other summary"};
    struct Case {
        std::vector<CollabChangeFile> files;
        std::optional<std::string> roundRef;
        std::string hashed;
    };
    // Each hashed text is the round ref and a separator byte, then the files in path order; each
    // file is path, before hash and after hash joined by one separator byte, with another
    // separator between files. The literals are split after each escape so that the hex escape
    // does not swallow the following b or a.
    const Case cases[] = {
        {{b, a}, "r7", "r7\x1D/w/a.md\x1F" "b1\x1F" "a1\x1E/w/b.md\x1F\x1F" "a2"},
        {{a, bEmptyBefore}, "r7", "r7\x1D/w/a.md\x1F" "b1\x1F" "a1\x1E/w/b.md\x1F\x1F" "a2"},
        {{a}, std::nullopt, "\x1D/w/a.md\x1F" "b1\x1F" "a1"},
        {{}, "r0", "r0\x1D"},
    };
    for (const auto& c : cases) {
        auto key = CollabStore::changeDedupeKey(c.files, c.roundRef);
        EXPECT_EQ(key, sha256Hex(c.hashed));
        // The hex of a 32-byte digest is 64 characters.
        EXPECT_EQ(key.size(), 64u);
    }
    // Input order does not matter because files are sorted by path before hashing. The round ref
    // is part of the hashed text, so r7 and r8 give different keys.
    EXPECT_EQ(CollabStore::changeDedupeKey({a, b}, "r7"), CollabStore::changeDedupeKey({b, a}, "r7"));
    EXPECT_NE(CollabStore::changeDedupeKey({a, b}, "r7"), CollabStore::changeDedupeKey({a, b}, "r8"));
}

TEST(PayloadTest, ChangePayload) {
    const CollabChangeFile plain{"/w/a.md", std::nullopt, "aa", std::nullopt};
    // With only files given, every optional argument is left out of the payload, and the file
    // object omits its absent before hash and summary.
    EXPECT_EQ(CollabStore::changePayloadJSON({plain}, std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt),
              R"({"files":[{"after_hash":"aa","path":"\/w\/a.md"}]})");
    const CollabChangeFile full{"b.md", "bb", "cc", "改了"};
    // Top-level and per-file keys are sorted, but the files array keeps the order passed in, full
    // before plain. The dispositions text is parsed and re-encoded with sorted keys.
    EXPECT_EQ(CollabStore::changePayloadJSON({full, plain}, "r3", {"A1", "A2"}, R"([{"thread_id":"A1","kind":"adopted"}])",
                                             "note", "lirvex"),
              R"({"actor":"lirvex","annotation_ids":["A1","A2"],"dispositions":[{"kind":"adopted","thread_id":"A1"}],)"
              R"("files":[{"after_hash":"cc","before_hash":"bb","path":"b.md","summary":"改了"},)"
              R"({"after_hash":"aa","path":"\/w\/a.md"}],"note":"note","round_ref":"r3"})");
    // Dispositions that are not JSON, or not an array or object, are left out.
    for (const char* dispositions : {"not json", "\"text\"", "3"}) {
        EXPECT_EQ(CollabStore::changePayloadJSON({plain}, std::nullopt, {}, std::string(dispositions), std::nullopt,
                                                 std::nullopt),
                  R"({"files":[{"after_hash":"aa","path":"\/w\/a.md"}]})");
    }
}

TEST(PayloadTest, DispositionsAndSessionInPayload) {
    // Of the five entries only three survive: the one without a thread_id and the one with an
    // empty thread_id are dropped.
    auto entries = CollabLedger::parseDispositions(
        R"([{"thread_id":"T1","kind":"adopted","extra":1},{"kind":"x"},{"thread_id":"T2"},)"
        R"({"thread_id":"","kind":"y"},{"thread_id":"T3","kind":5,"note":"n","change_ref":"c"}])");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].threadID, "T1");
    // Each kept entry is rebuilt with the kind stored under "value", and unknown keys such as
    // extra are dropped.
    EXPECT_EQ(encodePayload(entries[0].payload), R"({"thread_id":"T1","value":"adopted"})");
    // A missing kind becomes "unknown".
    EXPECT_EQ(encodePayload(entries[1].payload), R"({"thread_id":"T2","value":"unknown"})");
    // A non-string kind also becomes "unknown", while note and change_ref are carried through.
    EXPECT_EQ(encodePayload(entries[2].payload), R"({"change_ref":"c","note":"n","thread_id":"T3","value":"unknown"})");
    // Absent text, text that is not JSON, an object instead of an array, and an array with one
    // non-object element all give no entries; one bad element rejects the whole list, not just
    // itself.
    for (std::optional<std::string> text :
         {std::optional<std::string>(), std::optional<std::string>("nope"), std::optional<std::string>("{}"),
          std::optional<std::string>(R"([{"thread_id":"T"},1])")}) {
        EXPECT_TRUE(CollabLedger::parseDispositions(text).empty());
    }
    // Deeper nesting than the budget is not read.
    EXPECT_TRUE(CollabLedger::parseDispositions(std::string(600, '[') + std::string(600, ']')).empty());

    // Only a string session_id inside a JSON object counts. A number, an array holding the key as
    // a value, or absent text give nothing.
    EXPECT_EQ(CollabLedger::sessionIDInPayload(R"({"session_id":"S"})"), "S");
    EXPECT_EQ(CollabLedger::sessionIDInPayload(R"({"session_id":1})"), std::nullopt);
    EXPECT_EQ(CollabLedger::sessionIDInPayload(R"(["session_id"])"), std::nullopt);
    EXPECT_EQ(CollabLedger::sessionIDInPayload(std::nullopt), std::nullopt);
}

using LedgerUtilitiesTest = CollabStoreFixture;

// A statement that fails is an error, never an empty answer: a damaged file must not read as an
// empty one.
TEST_F(LedgerUtilitiesTest, StatementUtilitiesAnswerOrThrow) {
    auto store = makeStore();
    // The first action on a fresh task gets sequence number 1.
    EXPECT_EQ(store->appendAction("t", CollabActionKind::ack, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1).seq, 1);
    // The helpers below run on this handle and see rows appended through the store, so both views
    // read the same database.
    auto db = raw();
    // With no round submitted yet, the default round ref is r0.
    EXPECT_EQ(CollabLedger::defaultRoundRef(db, "t"), "r0");
    store->submitRound("t", {}, std::nullopt, std::nullopt, 2);
    store->appendAction("t", CollabActionKind::roundSubmitted, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3);
    store->appendAction("t", CollabActionKind::ack, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3);
    EXPECT_EQ(CollabLedger::defaultRoundRef(db, "t"), "r4");
    EXPECT_THROW(CollabLedger::queryStrings(db, "SELECT nothing FROM nowhere;"), SQLiteError);
    EXPECT_THROW(CollabLedger::queryInt64(db, "SELECT nothing FROM nowhere;"), SQLiteError);
    // A statement that runs but yields no row gives nullopt, unlike a broken statement, which
    // throws.
    EXPECT_EQ(CollabLedger::queryInt64(db, "SELECT 1 WHERE 0;"), std::nullopt);
    // ?1 and ?2 bind the two text arguments, and both ack rows of task t come back.
    EXPECT_EQ(CollabLedger::queryStrings(db, "SELECT kind FROM actions WHERE task_id = ?1 AND kind = ?2;", "t", "ack"),
              (std::vector<std::string>{"ack", "ack"}));
    const std::uint8_t bytes[] = {0xAB, 0x00, 0x01};
    // The three bytes reach SQLite intact, zero byte included, so their hex reads back as AB0001.
    EXPECT_EQ(CollabLedger::queryStrings(db, "SELECT hex(?1);", std::nullopt, std::nullopt, std::span(bytes)),
              std::vector<std::string>{"AB0001"});
    // An unregistered session has no provider; after registerSession, the provider given there is
    // returned.
    EXPECT_EQ(CollabLedger::providerOfSession(db, "nobody"), std::nullopt);
    store->registerSession({.sessionID = "s", .provider = "codex", .cwd = "/w", .at = 1});
    EXPECT_EQ(CollabLedger::providerOfSession(db, "s"), "codex");
}

}  // namespace
}  // namespace lirvex::test
