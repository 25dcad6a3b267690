#include "LirvexCore/collab-store/CollabLedger.h"

namespace lirvex {

std::optional<std::string> CollabStore::runtimeMeta(const std::string& key) {
    return onQueue([&] {
        std::optional<std::string> value;
        bool first = true;
        CollabLedger::readRows(
            openDatabase(), "SELECT value FROM runtime_meta WHERE key = ?1;", [&](SQLiteStatement& s) { s.bind(1, key); },
            [&](SQLiteStatement& s) {
                if (first) value = s.optionalText(0);
                first = false;
            });
        return value;
    });
}

void CollabStore::setRuntimeMeta(const std::string& key, const std::optional<std::string>& value, double at) {
    onQueue([&] {
        auto statement = CollabLedger::prepareWrite(
            openDatabase(),
            "INSERT INTO runtime_meta (key, value, updated_at) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE SET "
            "value = excluded.value, updated_at = excluded.updated_at;");
        statement.bind(1, key).bind(2, value).bind(3, at);
        CollabLedger::stepWrite(statement);
    });
}

void CollabStore::registerSession(const std::string& sessionID, const std::string& provider, const std::string& cwd,
                                  const std::optional<std::string>& clientVersion,
                                  const std::optional<std::string>& lifecycle, std::optional<std::int32_t> pid,
                                  std::optional<double> pidStartedAt, std::optional<double> endedAt, double at) {
    onQueue([&] {
        auto statement = CollabLedger::prepareWrite(
            openDatabase(),
            "INSERT INTO sessions (session_id, provider, cwd, client_version, first_seen_at, last_seen_at,\n"
            "                      state, pid, pid_started_at, ended_at, vendor_session_id, form)\n"
            "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
            "ON CONFLICT(session_id) DO UPDATE SET\n"
            "    provider = excluded.provider,\n"
            "    cwd = excluded.cwd,\n"
            "    client_version = COALESCE(excluded.client_version, sessions.client_version),\n"
            "    last_seen_at = excluded.last_seen_at,\n"
            "    state = COALESCE(excluded.state, sessions.state),\n"
            "    pid = COALESCE(excluded.pid, sessions.pid),\n"
            "    pid_started_at = COALESCE(excluded.pid_started_at, sessions.pid_started_at),\n"
            "    ended_at = COALESCE(excluded.ended_at, sessions.ended_at),\n"
            "    vendor_session_id = CASE\n"
            "        WHEN sessions.vendor_session_id IS NULL OR sessions.vendor_session_id = sessions.session_id\n"
            "            THEN COALESCE(excluded.vendor_session_id, sessions.vendor_session_id)\n"
            "        ELSE sessions.vendor_session_id END,\n"
            "    form = COALESCE(excluded.form, sessions.form);");
        std::optional<std::int64_t> pid64;
        if (pid) pid64 = *pid;
        statement.bind(1, sessionID)
            .bind(2, provider)
            .bind(3, cwd)
            .bind(4, clientVersion)
            .bind(5, at)
            .bind(6, lifecycle)
            .bind(7, pid64)
            .bind(8, pidStartedAt)
            .bind(9, endedAt)
            .bind(10, sessionID)
            .bind(11, nullptr);
        CollabLedger::stepWrite(statement);
    });
}

SQLiteWALCheckpoint CollabStore::checkpointWAL() {
    requireApp("WAL checkpoint 只由 App 进程执行（#714 单一 checkpoint 者）");
    return onQueue([&] {
        auto result = SQLiteRuntime::checkpointWAL(openDatabase().handle());
        if (!result) throw CollabStoreError::writeFailed(result.error());
        return *result;
    });
}

std::int64_t CollabStore::walAutocheckpointPages() {
    return onQueue([&] { return SQLiteRuntime::walAutocheckpointPages(openDatabase().handle()).value_or(-1); });
}

std::int64_t CollabStore::dataVersion() {
    return onQueue([&] { return CollabLedger::queryInt64(openDatabase(), "PRAGMA data_version;").value_or(0); });
}

std::vector<std::int64_t> CollabStore::appliedMigrations() {
    return onQueue([&] {
        std::vector<std::int64_t> versions;
        CollabLedger::readRows(
            openDatabase(), "SELECT version FROM migrations ORDER BY version;", [](SQLiteStatement&) {},
            [&](SQLiteStatement& s) { versions.push_back(s.int64(0)); });
        return versions;
    });
}

}  // namespace lirvex
