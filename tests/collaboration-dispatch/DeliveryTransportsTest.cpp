/*
 * Tests the two delivery transports. The hook-queue transport always reports that it is waiting
 * for a receipt. The push transport finds a target's push surface and then either posts a JSON
 * payload to a loopback HTTP endpoint or runs a command with a payload file. Push host operations
 * are injected as callbacks, and `RecordingHost` records them and answers with canned results.
 * `deliverNow` turns each callback-based delivery into a single outcome. The last test checks the
 * payload's sorted keys, a fresh fence on each delivery and the thread-reply shape.
 */
#include "tests/collaboration-dispatch/DispatchTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace lirvex {
namespace {

using Outcome = DeliveryAttemptOutcome;

// Two annotations on one document, with a fixed task, round, sequence and read grant, so payload
// fields can be compared as literal text.
DeliveryEnvelope roundEnvelope() {
    DeliveryEnvelope envelope;
    envelope.annotations = {
        test::dispatchAnnotation("6F1C1E9A-3B4D-4C5E-8F60-718293A4B5C6", "/work/doc.md", "改短"),
        test::dispatchAnnotation("7A2D2F0B-4C5E-4D6F-9071-8293A4B5C6D7", "/work/doc.md", "补一个例子"),
    };
    envelope.taskID = "doc:/work/doc.md";
    envelope.roundID = "01JROUND0000000000000000AA";
    envelope.roundSeq = 4;
    envelope.readGrantToken = "01JGRANT0000000000000000AA";
    return envelope;
}

// A push transport whose host operations are recorded instead of run.
struct RecordingHost {
    std::optional<DirectPushSurface> surface;
    std::map<std::string, std::string> vendorSessions;
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> posted;
    std::vector<std::string> bodies;
    // The default command result is exit code 0 with no output. The default HTTP status is 200;
    // `std::nullopt` means no response.
    PushTransport::CommandResult commandResult{0, ""};
    std::optional<int> status = 200;

    PushTransport transport() {
        return PushTransport(
            [this](const std::string&) { return surface; },
            [this](const std::string& session) -> std::optional<std::string> {
                // Only sessions listed in the map have a vendor identifier; any other session gets
                // none.
                auto found = vendorSessions.find(session);
                if (found == vendorSessions.end()) return std::nullopt;
                return found->second;
            },
            [this](std::vector<std::string> arguments, std::function<void(PushTransport::CommandResult)> done) {
                commands.push_back(arguments);
                done(commandResult);
            },
            [this](const URL& url, std::vector<std::uint8_t> body, std::function<void(std::optional<int>)> done) {
                posted.push_back(url.string());
                bodies.emplace_back(body.begin(), body.end());
                done(status);
            });
    }
};

std::vector<std::string> builtinArgv() {
    // The argv of the built-in command surface, used as the expected shape for an unknown vendor
    // session.
    return std::get<DirectPushSurface::Command>(DirectPushSurface::builtin("codex")->value).argv;
}

// Requires the completion to run exactly once before `deliver` returns. If it never runs, the
// fallback `failed("no completion")` makes the caller's comparison fail.
Outcome deliverNow(const DeliveryTransport& transport, const DeliveryEnvelope& envelope, const DeliveryTarget& target) {
    std::optional<Outcome> outcome;
    int calls = 0;
    transport.deliver(envelope, target, [&](Outcome value) {
        outcome = value;
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    return outcome.value_or(Outcome::failed("no completion"));
}

TEST(HookQueueTransportTest, HandsOverAtOnceEvenWithoutATarget) {
    HookQueueTransport transport;
    EXPECT_EQ(transport.kind(), CollabDeliveryTransport::hookInject);
    // Even an empty target or an empty envelope gets `awaitingReceipt`; the hook queue inspects
    // neither.
    EXPECT_EQ(deliverNow(transport, roundEnvelope(), DeliveryTarget{}), Outcome::awaitingReceipt());
    EXPECT_EQ(deliverNow(transport, DeliveryEnvelope{}, DeliveryTarget{"s1", "codex"}), Outcome::awaitingReceipt());
}

TEST(PushTransportTest, TargetsWithoutAPushSurfaceAreUnavailable) {
    RecordingHost host;
    host.surface = DirectPushSurface::loopbackHTTP("http://127.0.0.1:9/");
    auto transport = host.transport();
    EXPECT_EQ(transport.kind(), CollabDeliveryTransport::push);
    // A target without a vendor gets `unavailable` even though a surface exists. The second call
    // finds no surface. Neither call posts or runs anything.
    EXPECT_EQ(deliverNow(transport, roundEnvelope(), DeliveryTarget{"s1", std::nullopt}), Outcome::unavailable());
    host.surface.reset();
    EXPECT_EQ(deliverNow(transport, roundEnvelope(), DeliveryTarget{"s1", "claude"}), Outcome::unavailable());
    EXPECT_TRUE(host.posted.empty());
    EXPECT_TRUE(host.commands.empty());
}

TEST(PushTransportTest, LoopbackEndpointsAreFilledInCheckedAndAnswered) {
    struct Case {
        std::string name;
        std::string url;
        DeliveryTarget target;
        std::optional<int> status;
        std::optional<std::string> posted;  // none: nothing may be posted
        Outcome outcome;
    };
    // The URL placeholders are filled from the target's session and its vendor session, and the
    // host check runs on the result. A session value placed where the host goes is refused, with
    // the resolved host in the message. `{payload_file}` is not substituted in URLs and is
    // percent-encoded instead. Statuses 200 and 204 confirm, while 302 and 500 fail with their
    // code.
    const std::vector<Case> cases = {
        {"session filled in", "http://127.0.0.1:4100/push/{session}?v={vendor_session}", {"S1", "p"}, 200,
         "http://127.0.0.1:4100/push/S1?v=V-1", Outcome::confirmed()},
        {"no session: placeholders removed", "http://127.0.0.1:4100/push/{session}{vendor_session}", {std::nullopt, "p"},
         204, "http://127.0.0.1:4100/push/", Outcome::confirmed()},
        {"unknown vendor session is empty", "http://localhost:4100/{vendor_session}/x", {"S2", "p"}, 204,
         "http://localhost:4100//x", Outcome::confirmed()},
        {"payload file is not a URL placeholder", "http://localhost/{payload_file}", {"S1", "p"}, 200,
         "http://localhost/%7Bpayload_file%7D", Outcome::confirmed()},
        {"redirect is a failure", "http://127.0.0.1:4100/", {"S1", "p"}, 302, "http://127.0.0.1:4100/",
         Outcome::failed("直推端点应答 302")},
        {"server error", "http://[::1]:4100/", {"S1", "p"}, 500, "http://[::1]:4100/", Outcome::failed("直推端点应答 500")},
        {"no response", "http://127.0.0.1:4100/", {"S1", "p"}, std::nullopt, "http://127.0.0.1:4100/",
         Outcome::failed("直推端点不可达")},
        {"remote host refused", "http://10.0.0.1:4100/", {"S1", "p"}, 200, std::nullopt,
         Outcome::failed("直推只允许回环端点：10.0.0.1")},
        {"session cannot move the host", "http://{session}/", {"evil.example", "p"}, 200, std::nullopt,
         Outcome::failed("直推只允许回环端点：evil.example")},
        {"non-canonical loopback refused", "http://127.000.0.1/", {"S1", "p"}, 200, std::nullopt,
         Outcome::failed("直推只允许回环端点：127.000.0.1")},
        {"other scheme refused", "ftp://localhost/", {"S1", "p"}, 200, std::nullopt,
         Outcome::failed("直推只允许回环端点：localhost")},
        {"no host", "mailto:me", {"S1", "p"}, 200, std::nullopt, Outcome::failed("直推只允许回环端点：")},
        {"not a URL", "http://[::1/", {"S1", "p"}, 200, std::nullopt, Outcome::failed("直推 URL 无效")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host;
        host.surface = DirectPushSurface::loopbackHTTP(c.url);
        // Only S1 maps to a vendor session, so S2 in the third case fills `{vendor_session}` with
        // nothing, giving the double slash.
        host.vendorSessions = {{"S1", "V-1"}};
        host.status = c.status;
        auto transport = host.transport();
        EXPECT_EQ(deliverNow(transport, roundEnvelope(), c.target), c.outcome);
        if (c.posted) {
            EXPECT_EQ(host.posted, std::vector<std::string>{*c.posted});
        } else {
            EXPECT_TRUE(host.posted.empty());
        }
    }
}

TEST(PushTransportTest, CommandsGetPlaceholdersAsWholeArguments) {
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        std::string session;
        // Placeholders are replaced inside an argument, each occurrence of them, and a value never
        // becomes more than one argument.
        std::vector<std::string> expected;  // "<file>" stands for the payload file's path
    };
    const std::vector<Case> cases = {
        // The built-in surface for a session whose vendor identifier is unknown.
        {"built-in, unknown vendor session", builtinArgv(),
         "S9", {"codex", "queue", "--thread", "S9", "--message-file", "<file>"}},
        {"known vendor session", {"tool", "{vendor_session}", "{session}"}, "S1", {"tool", "V-1", "S1"}},
        {"inside elements, repeated", {"tool", "--to={session}/{session}", "@{payload_file}"}, "S1",
         {"tool", "--to=S1/S1", "@<file>"}},
        {"a value never splits or runs", {"tool", "{session}"}, "S1; rm -rf ~", {"tool", "S1; rm -rf ~"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host;
        host.surface = DirectPushSurface::command(c.argv);
        host.vendorSessions = {{"S1", "V-1"}};
        auto transport = host.transport();
        EXPECT_EQ(deliverNow(transport, roundEnvelope(), DeliveryTarget{c.session, "codex"}), Outcome::confirmed());
        ASSERT_EQ(host.commands.size(), 1u);
        std::vector<std::string> expected = c.expected;
        // The bound on both sizes avoids reading past a shorter recorded command; a length
        // mismatch is then caught by the final comparison.
        for (std::size_t i = 0; i < expected.size() && i < host.commands[0].size(); ++i) {
            auto at = expected[i].find("<file>");
            if (at == std::string::npos) continue;
            const std::string& actual = host.commands[0][i];
            const std::size_t rest = expected[i].size() - at - 6;
            ASSERT_GE(actual.size(), at + rest);
            std::filesystem::path file = actual.substr(at, actual.size() - at - rest);
            // Whatever the path is, it names a payload file of its own, gone once the command ended.
            EXPECT_EQ(file.filename().string().substr(0, 12), "lirvex-push-");
            EXPECT_EQ(file.extension(), ".json");
            // The name is a 12-character prefix, a 26-character middle and the 5-character
            // ".json".
            EXPECT_EQ(file.filename().string().size(), 12u + 26u + 5u);
            // The payload file is removed once the command has finished.
            EXPECT_FALSE(std::filesystem::exists(file));
            expected[i].replace(at, 6, file.string());
        }
        EXPECT_EQ(host.commands[0], expected);
    }
}

TEST(PushTransportTest, CommandFailuresSayWhy) {
    RecordingHost host;
    host.surface = DirectPushSurface::command({"tool", "{payload_file}"});
    auto transport = host.transport();
    // A command surface needs a session; without one the delivery fails before any payload file is
    // written or command run.
    EXPECT_EQ(deliverNow(transport, roundEnvelope(), DeliveryTarget{std::nullopt, "codex"}),
              Outcome::failed("直推命令需要目标会话"));
    EXPECT_TRUE(host.commands.empty());

    // A payload file that cannot be written runs nothing.
    test::TempDir dir;
    // Pointing the payload directory at a path that does not exist makes the write fail. The
    // system error text is carried in the outcome, and no command runs.
    transport.temporaryDirectory = [&] { return dir / "missing"; };
    EXPECT_EQ(deliverNow(transport, roundEnvelope(), DeliveryTarget{"S1", "codex"}),
              Outcome::failed("载荷落盘失败：No such file or directory"));
    EXPECT_TRUE(host.commands.empty());

    // Output is cut after 200 whole characters; shorter output is kept as it is.
    transport.temporaryDirectory = [&] { return dir.path(); };
    host.commandResult = {2, "出错了\n"};
    EXPECT_EQ(deliverNow(transport, roundEnvelope(), DeliveryTarget{"S1", "codex"}),
              Outcome::failed("直推命令退出 2：出错了\n"));
    std::string combined;  // e + combining acute: one character of three bytes
    // 250 copies of a 3-byte sequence that forms one character. Cutting at 200 characters keeps
    // 600 bytes, while a cut by bytes or by code points would keep less.
    for (int i = 0; i < 250; ++i) combined += "e\xCC\x81";
    host.commandResult = {1, combined};
    std::string first200;
    for (int i = 0; i < 200; ++i) first200 += "e\xCC\x81";
    EXPECT_EQ(deliverNow(transport, roundEnvelope(), DeliveryTarget{"S1", "codex"}),
              Outcome::failed("直推命令退出 1：" + first200));
    // Every payload file written in this test, including for the failed commands, has been removed
    // again.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Keys in order at every level of a parsed text.
bool keysSorted(const nlohmann::ordered_json& value) {
    if (value.is_object()) {
        std::string previous;
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first && !Unicode::lessByUTF16(previous, key)) return false;
            previous = key;
            first = false;
            if (!keysSorted(item)) return false;
        }
    }
    if (value.is_array()) {
        for (const auto& item : value) {
            if (!keysSorted(item)) return false;
        }
    }
    return true;
}

TEST(PushTransportTest, PayloadsAreSortedWakePayloadsWithAFreshFenceEachTime) {
    RecordingHost host;
    host.surface = DirectPushSurface::loopbackHTTP("http://127.0.0.1:4100/");
    auto transport = host.transport();
    auto envelope = roundEnvelope();
    // The same envelope is delivered twice so the two payloads can differ only where the transport
    // makes fresh values.
    ASSERT_EQ(deliverNow(transport, envelope, DeliveryTarget{"S1", "p"}), Outcome::confirmed());
    ASSERT_EQ(deliverNow(transport, envelope, DeliveryTarget{"S1", "p"}), Outcome::confirmed());
    ASSERT_EQ(host.bodies.size(), 2u);
    std::vector<std::string> markers;
    for (const auto& body : host.bodies) {
        auto parsed = nlohmann::ordered_json::parse(body);
        EXPECT_TRUE(keysSorted(parsed)) << body;
        std::vector<std::string> keys;
        for (const auto& [key, value] : parsed.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"assignment", "doc", "fence", "items", "read_grant", "receipt",
                                                  "round", "round_id", "task_id", "wake"}));
        EXPECT_EQ(parsed["round_id"], "01JROUND0000000000000000AA");
        EXPECT_EQ(parsed["task_id"], "doc:/work/doc.md");
        // The receipt, the document id and the base generation are null, since the envelope and
        // its annotations supply none of them.
        EXPECT_TRUE(parsed["receipt"].is_null());
        EXPECT_TRUE(parsed["doc"]["doc_id"].is_null());
        EXPECT_TRUE(parsed["doc"]["base_gen"].is_null());
        EXPECT_EQ(parsed["items"].size(), 2u);
        markers.push_back(parsed["fence"]["marker"].get<std::string>());
    }
    // Each delivery gets a new fence marker, even for an identical envelope.
    EXPECT_NE(markers[0], markers[1]);

    // A thread reply carries its own fence and context; without an annotation it is an empty object.
    DeliveryEnvelope reply = roundEnvelope();
    reply.kind = DeliveryEnvelope::ThreadReply{"那就删掉吧"};
    reply.annotations.erase(reply.annotations.begin() + 1, reply.annotations.end());
    // A reply that already has a fence keeps it: the marker checked below is this one, not a fresh
    // one.
    reply.fence = CollabDataFence();
    reply.context = {nlohmann::json{{"author", "agent"}, {"body", "好的"}}};
    // The payload is written with `JSONWriter` and read back as ordered JSON, so the key order
    // seen is the writer's own.
    auto parsed = nlohmann::ordered_json::parse(JSONWriter::write(PushTransport::payload(reply)));
    EXPECT_TRUE(keysSorted(parsed));
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"annotation_id", "body", "context", "doc", "fence", "kind", "read_grant",
                                              "receipt", "round", "round_id", "task_id", "thread_id", "wake"}));
    EXPECT_EQ(parsed["kind"], "thread_reply");
    EXPECT_EQ(parsed["fence"]["marker"], reply.fence->marker());
    reply.annotations.clear();
    // With no annotation to reply to, the payload is an empty object.
    EXPECT_EQ(PushTransport::payload(reply), nlohmann::json::object());
}

}  // namespace
}  // namespace lirvex
