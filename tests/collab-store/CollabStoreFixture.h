#pragma once

#include "LirvexCore/LirvexCore.h"
#include "LirvexCore/collab-store/internal/CollabLedger.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lirvex::test {

// A store folder in a fresh temporary folder, store objects over it, and a plain connection to
// look at the file the way another process would.
class CollabStoreFixture : public ::testing::Test {
public:
    std::filesystem::path storeDir() const { return dir_ / "store"; }

    std::unique_ptr<CollabStore> makeStore(
        CollabStoreRole role = CollabStoreRole::app,
        CollabStore::SessionPresence presence = [](const CollabSessionRow&) { return true; }) const {
        return std::make_unique<CollabStore>(storeDir(), role, std::move(presence));
    }

    SQLiteDatabase raw() const {
        auto db = SQLiteDatabase::open((storeDir() / "store.sqlite").string());
        db.setBusyTimeout(2000);
        return db;
    }

    // Column 0 of every row, as text ("" for NULL).
    std::vector<std::string> column(const std::string& sql) const {
        auto db = raw();
        return CollabLedger::queryStrings(db, sql);
    }
    std::string text(const std::string& sql) const {
        auto values = column(sql);
        return values.empty() ? "<no row>" : values.front();
    }
    std::int64_t integer(const std::string& sql) const {
        auto db = raw();
        return CollabLedger::queryInt64(db, sql).value_or(-1);
    }

    TempDir dir_;
};

}  // namespace lirvex::test
