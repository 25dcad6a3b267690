#include "LirvexCore/collab-store/internal/CollabLedger.h"

namespace lirvex {

std::optional<std::string> CollabStore::runtimeMeta(const std::string& key) {
    return onQueue([&] {
        std::optional<std::string> value;
        bool first = true;
        auto& db = openDatabase();
        try {
            db.readRows("SELECT value FROM runtime_meta WHERE key = ?1;", [&](SQLiteStatement& s) { s.bind(1, key); },
                [&](SQLiteStatement& s) {
                    // The ON CONFLICT(key) upsert below needs key to be unique, so at most one row
                    // comes back. The flag keeps only the first row in any case.
                    if (first) value = s.optionalText(0);
                    first = false;
                });
        } catch (const SQLiteError&) {
            // A shared fact that cannot be read reads as unset.
            return std::optional<std::string>();
        }
        return value;
    });
}

void CollabStore::setRuntimeMeta(const std::string& key, const std::optional<std::string>& value, double at) {
    onQueue([&] {
        // This single statement inserts a new key or overwrites both the value and updated_at of
        // an existing one.
        auto statement = CollabLedger::prepareWrite(
            openDatabase(),
            "INSERT INTO runtime_meta (key, value, updated_at) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE SET "
            "value = excluded.value, updated_at = excluded.updated_at;");
        statement.bind(1, key).bind(2, value).bind(3, at);
        CollabLedger::stepWrite(statement);
    });
}

void CollabStore::registerSession(const SessionRegistration& session) {
    // A session registered this way is its own vendor identity.
    onQueue([&] { CollabLedger::upsertSession(openDatabase(), session, session.sessionID, std::nullopt); });
}

SQLiteWALCheckpoint CollabStore::checkpointWAL() {
    // requireApp guards this call, so a WAL checkpoint is started only from the App process.
    requireApp("WAL checkpoint 只由 App 进程执行（#714 单一 checkpoint 者）");
    return onQueue([&] {
        auto result = SQLiteRuntime::checkpointWAL(openDatabase().handle());
        // A failed checkpoint is raised as a CollabStoreError write failure, carrying the
        // runtime's error.
        if (!result) throw CollabStoreError::writeFailed(result.error());
        return *result;
    });
}

std::int64_t CollabStore::walAutocheckpointPages() {
    // -1 means the runtime reported no autocheckpoint size.
    return onQueue([&] { return SQLiteRuntime::walAutocheckpointPages(openDatabase().handle()).value_or(-1); });
}

std::int64_t CollabStore::dataVersion() {
    return onQueue([&] {
        try {
            return CollabLedger::queryInt64(openDatabase(), "PRAGMA data_version;").value_or(0);
        } catch (const SQLiteError&) {
            return std::int64_t{0};
        }
    });
}

std::int64_t CollabStore::rowLengthLimit() {
    // Asking creates no database: a connection not opened yet will start with the default.
    return onQueue([&] { return database_.isOpen() ? database_.lengthLimit() : SQLiteDatabase::defaultLengthLimit(); });
}

void CollabStore::setRowLengthLimit(std::int64_t bytes) {
    // Unlike the getter, this call opens the database if it is not open yet.
    onQueue([&] { openDatabase().setLengthLimit(bytes); });
}

std::vector<std::int64_t> CollabStore::appliedMigrations() {
    return onQueue([&] {
        std::vector<std::int64_t> versions;
        // The statement has no parameters, so the binder does nothing.
        openDatabase().readRows("SELECT version FROM migrations ORDER BY version;", [](SQLiteStatement&) {},
            [&](SQLiteStatement& s) { versions.push_back(s.int64(0)); });
        return versions;
    });
}

}  // namespace lirvex
