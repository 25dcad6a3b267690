#pragma once

#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lirvex::test {

// An annotation database and a collaboration store folder side by side in a fresh folder, and a
// ledger over them. Annotations are written straight into the database, the way the reader would
// have left them, so a test can lay down thousands at once.
class DeliveryLedgerFixture : public ::testing::Test {
protected:
    std::filesystem::path annotationsPath() const { return dir / "annotations.sqlite"; }
    std::filesystem::path storeDir() const { return dir / "store"; }

    void SetUp() override {
        annotations = std::make_shared<AnnotationStore>(annotationsPath(), AnnotationStoreRole::cli);
        collab = std::make_shared<CollabStore>(storeDir(), CollabStoreRole::app,
                                               [](const CollabSessionRow&) { return true; });
        // The first read lays down the schema.
        ASSERT_TRUE(annotations->draftsSync({"/w/none.md", std::nullopt}, 1).ok());
    }

    CollabDeliveryLedger ledger() const { return CollabDeliveryLedger(annotations, collab); }

    // The n-th identifier: a valid UUID whose last group is n, so identifiers sort like n.
    static std::string uuid(int n) {
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
        return text;
    }

    struct Row {
        int n;
        std::string path;
        std::optional<std::string> agent;
        double createdAt;
        std::string state = "delivered";
    };

    void insert(const std::vector<Row>& rows) const {
        auto db = SQLiteDatabase::open(annotationsPath().string());
        db.setBusyTimeout(2000);
        db.exec("BEGIN;");
        auto statement = db.prepare(
            "INSERT INTO annotations (id, doc_path, scope, instruction, agent, created_at, updated_at, state) "
            "VALUES (?1, ?2, 'document', '看这里', ?3, ?4, ?4, ?5);");
        for (const auto& row : rows) {
            statement.reset();
            statement.bind(1, uuid(row.n)).bind(2, row.path).bind(3, row.agent).bind(4, row.createdAt);
            statement.bind(5, row.state);
            statement.step();
        }
        db.exec("COMMIT;");
    }

    // `count` delivered annotations from number `first` on, one second apart, addressed to nobody
    // under /w/app.
    void insertMany(int first, int count) const {
        std::vector<Row> rows;
        for (int i = 0; i < count; ++i) rows.push_back({first + i, "/w/app/doc.md", std::nullopt, 1000.0 + first + i});
        insert(rows);
    }

    // Confirmed delivery rows for the threads, written in one transaction the way many processes
    // would have left them over time; the store is made first so its schema is in place.
    void confirmInBulk(const std::vector<std::string>& threads, const std::string& provider, double at) const {
        collab->deliveriesOfThread("");
        auto db = SQLiteDatabase::open((storeDir() / "store.sqlite").string());
        db.setBusyTimeout(2000);
        db.exec("BEGIN;");
        auto statement = db.prepare(
            "INSERT INTO deliveries (id, thread_id, provider, transport, kind, created_at) "
            "VALUES (?1, ?2, ?3, 'hook_inject', 'confirmed', ?4);");
        for (const auto& thread : threads) {
            statement.reset();
            statement.bind(1, ULID(at).string()).bind(2, thread).bind(3, provider).bind(4, at);
            statement.step();
        }
        db.exec("COMMIT;");
    }

    // A person's message in the annotation's thread, sent at `at` as a round of its own.
    CollabSubmittedRound personWrites(int n, double at) const {
        CollabNewMessage message{ULID(at), "/w/app/doc.md", uuid(n), "human", std::nullopt, std::nullopt, "再看看",
                                 std::nullopt, std::nullopt};
        return collab->submitRound("doc:/w/app/doc.md", {message}, std::nullopt, std::nullopt, at);
    }

    void confirm(const std::vector<std::string>& ids, std::optional<std::string> provider, double at,
                 std::optional<std::string> session = std::nullopt) const {
        ASSERT_TRUE(ledger().confirm(ids, provider, session, CollabDeliveryTransport::hookInject, std::nullopt,
                                     std::nullopt, std::nullopt, at)
                        .ok());
    }

    std::vector<std::string> unreadHere(const std::optional<std::string>& provider, std::int64_t limit = 100) const {
        auto selection = ledger().unreadSelection("/w/app", provider, limit);
        EXPECT_TRUE(selection.ok());
        return selection.ok() ? ids(selection->matched) : std::vector<std::string>{"<failed>"};
    }

    static std::vector<std::string> numbers(int first, int count) {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) ids.push_back(uuid(first + i));
        return ids;
    }

    static std::vector<std::string> ids(const std::vector<Annotation>& list) {
        std::vector<std::string> result;
        for (const auto& annotation : list) result.push_back(annotation.id);
        return result;
    }

    TempDir dir;
    std::shared_ptr<AnnotationStore> annotations;
    std::shared_ptr<CollabStore> collab;
};

}  // namespace lirvex::test
