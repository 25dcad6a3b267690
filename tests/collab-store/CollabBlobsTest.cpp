#include "tests/collab-store/CollabStoreFixture.h"

#include <algorithm>

namespace lirvex::test {
namespace {

using BlobsTest = CollabStoreFixture;
using Digest = CollabStore::Digest;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::string> sorted(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    return values;
}

TEST_F(BlobsTest, OneFilePerDigestUnderItsHexName) {
    auto store = makeStore();
    auto first = store->putBlob(bytes("kept bytes"), "g1");
    auto second = store->putBlob(bytes("kept bytes"), "g2");
    EXPECT_EQ(first, second);
    auto hex = CollabStore::hexDigest(first);
    auto file = storeDir() / "blobs" / "sha256" / hex.substr(0, 2) / hex.substr(2);
    EXPECT_EQ(hex.substr(2).size(), 62u);
    EXPECT_EQ(TempDir::read(file), "kept bytes");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
    EXPECT_EQ(store->blobGroups(), (std::map<std::string, CollabStore::DigestSet>{{"g1", {first}}, {"g2", {first}}}));
    EXPECT_EQ(store->blobData(first), bytes("kept bytes"));
    EXPECT_EQ(store->blobData(Digest(32, 0xAB)), std::nullopt);
    EXPECT_EQ(store->putBlob({}, "empty").size(), 32u);
}

TEST_F(BlobsTest, OnlyTheAppWritesAndReclaims) {
    auto app = makeStore();
    app->putBlob(bytes("x"), "g");
    auto cli = makeStore(CollabStoreRole::cliAppend);
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"留底只由 App 写入（#489 写者纪律）", [&] { cli->putBlob(bytes("y"), "g"); }},
        {"留底回收只由 App 执行（#489 写者纪律）", [&] { cli->pruneBlobGroups([](const std::string&) { return false; }); }},
        {"留底回收只由 App 执行（#489 写者纪律）", [&] { cli->retentionSweep({0, 0, 0}, 100); }},
    };
    for (const auto& [message, call] : cases) {
        try {
            call();
            ADD_FAILURE() << message;
        } catch (const CollabStoreError& error) {
            EXPECT_EQ(error, CollabStoreError::roleViolation(message));
        }
    }
    EXPECT_EQ(app->blobGroups().size(), 1u);
    EXPECT_TRUE(app->pruneBlobGroups([](const std::string&) { return true; }).empty());
}

TEST_F(BlobsTest, PruningKeepsCopiesOtherGroupsStillHold) {
    auto store = makeStore();
    auto shared = store->putBlob(bytes("shared"), "a");
    store->putBlob(bytes("shared"), "b");
    auto own = store->putBlob(bytes("own"), "a");
    auto alone = store->putBlob(bytes("alone"), "c");
    // "a" shares a digest with the retained "b", so it stays; "c" goes with its file.
    EXPECT_EQ(store->pruneBlobGroups([](const std::string& group) { return group == "b"; }), std::vector<std::string>{"c"});
    EXPECT_EQ(store->blobData(alone), std::nullopt);
    EXPECT_TRUE(store->blobData(own));
    // "a" goes when nothing it shares is retained; "b" stays for its other copy, which a retained
    // group holds, and with it the shared copy.
    auto other = store->putBlob(bytes("other"), "b");
    store->putBlob(bytes("other"), "keeper");
    EXPECT_EQ(store->pruneBlobGroups([](const std::string& group) { return group == "keeper"; }),
              std::vector<std::string>{"a"});
    EXPECT_EQ(store->blobData(own), std::nullopt);
    EXPECT_TRUE(store->blobData(shared));
    EXPECT_TRUE(store->blobData(other));
}

class RetentionTest : public CollabStoreFixture {
public:
    static constexpr double day = 86400;
    const double now = 1000 * day;

    Digest kept(CollabStore& s, const std::string& content, const std::string& group) {
        return s.putBlob(bytes(content), group);
    }
};

TEST_F(RetentionTest, AgeThenBudget) {
    auto s = makeStore();
    // Document D: one generation older than both windows, two on one day in the daily window, one
    // in the full window (its latest). Document E: one old generation, its latest.
    auto d1 = kept(*s, std::string(100, '1'), "gD1");
    auto d2 = kept(*s, std::string(1000, '2'), "gD2");
    auto d3 = kept(*s, std::string(50, '3'), "gD3");
    auto d4 = kept(*s, std::string(10, '4'), "gD4");
    auto e1 = kept(*s, std::string(10, 'e'), "gE1");
    kept(*s, std::string(10, 'x'), "orphan");  // no generation holds it
    s->putBlob(bytes(std::string(100, '1')), "mixed");
    s->putBlob(bytes(std::string(10, '4')), "mixed");
    const double thirtyDaysAgo = std::floor((now - 30 * day) / day) * day + 100;
    s->noteGeneration("D", d1, 100, "save", std::nullopt, now - 100 * day);
    s->noteGeneration("D", d2, 1000, "save", std::nullopt, thirtyDaysAgo);
    s->noteGeneration("D", d3, 50, "save", std::nullopt, thirtyDaysAgo + 60);  // same day, later
    s->noteGeneration("D", d4, 10, "save", std::nullopt, now - day);
    s->noteGeneration("E", e1, 10, "save", std::nullopt, now - 200 * day);

    const CollabRetentionPolicy policy{7 * day, 90 * day, 1050};
    auto deleted = s->retentionSweep(policy, now);
    // Phase 2: "gD3" and "orphan" hold nothing kept ("gD1" stays: "mixed" holds its copy and is
    // kept for d4). Phase 3: 1120 bytes over a budget of 1050; least recently used first, "gE1"
    // is protected as E's latest, evicting "gD1" frees nothing while "mixed" holds d1, "gD2" frees
    // enough. "gD1" is then not deleted, since it shares d1 with "mixed".
    ASSERT_EQ(deleted.size(), 3u);
    EXPECT_EQ(sorted({deleted[0], deleted[1]}), (std::vector<std::string>{"gD3", "orphan"}));
    EXPECT_EQ(deleted[2], "gD2");
    EXPECT_EQ(s->blobData(d3), std::nullopt);
    EXPECT_EQ(s->blobData(d2), std::nullopt);
    EXPECT_TRUE(s->blobData(d1));
    EXPECT_EQ(sorted([&] {
                  std::vector<std::string> names;
                  for (const auto& [group, digests] : s->blobGroups()) names.push_back(group);
                  return names;
              }()),
              (std::vector<std::string>{"gD1", "gD4", "gE1", "mixed"}));

    // With only groups that hold a protected copy left, a budget of 0 evicts nothing.
    EXPECT_EQ(s->pruneBlobGroups([](const std::string& group) { return group == "gD4" || group == "gE1"; }),
              std::vector<std::string>{"gD1"});
    EXPECT_TRUE(s->retentionSweep({7 * day, 90 * day, 0}, now).empty());
    EXPECT_EQ(s->blobGroups().size(), 3u);  // "gD4", "gE1" and "mixed", which holds d4
}

TEST_F(RetentionTest, WithoutGenerationsEveryGroupGoes) {
    auto s = makeStore();
    auto a = kept(*s, "a", "g1");
    auto b = kept(*s, "b", "g2");
    EXPECT_EQ(sorted(s->retentionSweep({7 * day, 90 * day, 1 << 20}, now)), (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(s->blobData(a), std::nullopt);
    EXPECT_EQ(s->blobData(b), std::nullopt);
    EXPECT_TRUE(s->blobGroups().empty());
}

TEST_F(RetentionTest, ACopyRemovedByHandWeighsNothing) {
    auto s = makeStore();
    auto old = kept(*s, std::string(500, 'o'), "old");
    auto latest = kept(*s, std::string(10, 'n'), "latest");
    s->noteGeneration("D", old, 500, "save", std::nullopt, now - 3 * day);
    s->noteGeneration("D", latest, 10, "save", std::nullopt, now - 2 * day);
    auto hex = CollabStore::hexDigest(old);
    std::filesystem::remove(storeDir() / "blobs" / "sha256" / hex.substr(0, 2) / hex.substr(2));
    EXPECT_TRUE(s->retentionSweep({7 * day, 90 * day, 10}, now).empty());  // 10 bytes left: within budget
    EXPECT_EQ(s->retentionSweep({7 * day, 90 * day, 5}, now), std::vector<std::string>{"old"});
}

}  // namespace
}  // namespace lirvex::test
