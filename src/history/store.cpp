// The local history database (SQLite). Several processes write one file: the WAL journal lets
// readers go on beside a writer, and writers queue on SQLite's lock for at most kBusyWait.
#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "history/entry_row.h"
#include "history/history.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace quenmar::history {
namespace {

// The tables of schema version 1. Times are UTC text (UtcText), which sorts as time does.
constexpr const char* kCreateTables = R"sql(
CREATE TABLE entries(
  id TEXT PRIMARY KEY,
  start_utc TEXT NOT NULL,
  end_utc TEXT NOT NULL,
  host TEXT NOT NULL, user_name TEXT NOT NULL, program TEXT NOT NULL, version TEXT NOT NULL,
  port TEXT NOT NULL, usb_id TEXT NOT NULL, usb_serial TEXT NOT NULL,
  firmware_origin TEXT NOT NULL, firmware_size INTEGER NOT NULL, firmware_sha256 TEXT NOT NULL,
  key_id TEXT NOT NULL, trusted_comment TEXT NOT NULL,
  outcome TEXT NOT NULL, stage TEXT NOT NULL, cause TEXT NOT NULL, cause_detail TEXT NOT NULL,
  blocks_sent INTEGER NOT NULL, blocks_total INTEGER NOT NULL, try_number INTEGER NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0);
CREATE INDEX entries_start ON entries(start_utc);
CREATE INDEX entries_serial ON entries(usb_serial, start_utc);
CREATE INDEX entries_outcome ON entries(outcome, start_utc);
CREATE INDEX entries_firmware ON entries(firmware_sha256);
CREATE INDEX entries_unsent ON entries(sent) WHERE sent = 0;
)sql";

constexpr const char* kColumns =
    "id, start_utc, end_utc, host, user_name, program, version, port, usb_id, usb_serial, "
    "firmware_origin, firmware_size, firmware_sha256, key_id, trusted_comment, outcome, stage, "
    "cause, cause_detail, blocks_sent, blocks_total, try_number";

bool IsDamage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool IsBusy(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace

struct Store::TImpl {
    sqlite3* db = nullptr;
    std::string path;

    ~TImpl() {
        if (db != nullptr) sqlite3_close_v2(db);
    }

    // The error of `code` as HistoryError, with SQLite's words and the system's.
    [[noreturn]] void Throw(int code, const std::string& doing) const {
        std::string cause = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
        const int sys = db != nullptr ? sqlite3_system_errno(db) : 0;
        if (sys != 0 && cause.find(std::strerror(sys)) == std::string::npos)
            cause += " (" + std::string(std::strerror(sys)) + ")";
        if (IsDamage(code))
            throw HistoryError(HistoryError::Kind::Damaged,
                               "the history database " + path + " is damaged (" + cause + ")");
        throw HistoryError(HistoryError::Kind::Unusable, "cannot " + doing + " the history database " +
                                                             path + ": " + cause);
    }

    void Exec(const char* sql, const std::string& doing) {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) Throw(rc, doing);
    }

    // A prepared statement, finalised at the end of its scope.
    struct Statement {
        sqlite3_stmt* stmt = nullptr;
        ~Statement() { sqlite3_finalize(stmt); }
    };

    void Prepare(Statement& s, const std::string& sql, const std::string& doing) {
        const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &s.stmt, nullptr);
        if (rc != SQLITE_OK) Throw(rc, doing);
    }

    void BindText(Statement& s, int index, const std::string& text) {
        sqlite3_bind_text(s.stmt, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }

    // The statement's first row's first column as a number; `fallback` for no row.
    int ScalarInt(const char* sql, int fallback, const std::string& doing) {
        Statement s;
        Prepare(s, sql, doing);
        const int rc = sqlite3_step(s.stmt);
        if (rc == SQLITE_ROW) return sqlite3_column_int(s.stmt, 0);
        if (rc == SQLITE_DONE) return fallback;
        Throw(rc, doing);
    }

    bool TableExists(const char* name) {
        Statement s;
        Prepare(s, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", "read");
        BindText(s, 1, name);
        const int rc = sqlite3_step(s.stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        Throw(rc, "read");
    }

    void Open() {
        std::error_code ec;
        const std::filesystem::path file(path);
        if (file.has_parent_path()) {
            std::filesystem::create_directories(file.parent_path(), ec);
            if (ec)
                throw HistoryError(HistoryError::Kind::Unusable,
                                   "cannot make the folder of the history database " + path +
                                       ": " + ec.message());
        }
#ifndef _WIN32
        // SQLite's own words for a new file in a folder the user cannot write name the wrong
        // cause (its read-only retry's "No such file").
        if (!std::filesystem::exists(file, ec) && file.has_parent_path() &&
            ::access(file.parent_path().c_str(), W_OK) != 0)
            throw HistoryError(HistoryError::Kind::Unusable,
                               "cannot open the history database " + path + ": its folder cannot be written (" +
                                   std::strerror(errno) + ")");
#endif
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
        if (rc != SQLITE_OK) Throw(rc, "open");
        sqlite3_extended_result_codes(db, 1);
        // A run's end opens, adds one entry and closes: a checkpoint at every close would cost
        // two syncs of the file each time. The journal is folded in by SQLite's automatic
        // checkpoint (every 1000 pages) instead, and by the next reader that finds it large.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_busy_timeout(db, static_cast<int>(kBusyWait.count()));
        // The WAL journal: readers never wait for a writer, and a writer's commit is one append.
        // NORMAL syncs at checkpoints, not at every commit: a power cut may lose the last
        // entries but never damages the file, and writers hold the lock for a fraction of a
        // millisecond, so 32 of them at once do not queue up to kBusyWait.
        Exec("PRAGMA journal_mode=WAL", "open");
        Exec("PRAGMA synchronous=NORMAL", "open");
        // A short journal: each open reads it whole (it is not folded in at close).
        Exec("PRAGMA wal_autocheckpoint=64", "open");
        Migrate();
    }

    // Brings the tables to kSchemaVersion; a later version's file is left alone.
    void Migrate() {
        if (TableExists("schema_version")) {
            const int version = ScalarInt("SELECT max(version) FROM schema_version", 0, "read");
            if (version == kSchemaVersion) return;
            if (version > kSchemaVersion)
                throw HistoryError(HistoryError::Kind::Newer,
                                   "the history database " + path + " has schema version " +
                                       std::to_string(version) +
                                       ", made by a newer program; this one knows up to " +
                                       std::to_string(kSchemaVersion));
        }
        // One writer makes the tables; the others wait on the lock and find them made.
        Exec("BEGIN IMMEDIATE", "set up");
        try {
            if (!TableExists("schema_version")) {
                Exec("CREATE TABLE schema_version(version INTEGER NOT NULL, applied_utc TEXT NOT NULL)",
                     "set up");
            }
            const int version = ScalarInt("SELECT max(version) FROM schema_version", 0, "read");
            if (version == 0) {
                Exec(kCreateTables, "set up");
                Statement s;
                Prepare(s, "INSERT INTO schema_version(version, applied_utc) VALUES(?, ?)", "set up");
                sqlite3_bind_int(s.stmt, 1, kSchemaVersion);
                BindText(s, 2, UtcText(std::chrono::system_clock::now()));
                const int rc = sqlite3_step(s.stmt);
                if (rc != SQLITE_DONE) Throw(rc, "set up");
            }
            // Later versions add their steps here: if (version < 2) { ALTER TABLE ...; }
            Exec("COMMIT", "set up");
        } catch (...) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    Entry Read(sqlite3_stmt* s) {
        auto text = [s](int column) {
            const unsigned char* t = sqlite3_column_text(s, column);
            return t == nullptr ? std::string()
                                : std::string(reinterpret_cast<const char*>(t),
                                              static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
        };
        return EntryFromRow(text);
    }
};

Store::Store(const std::string& path) : impl_(std::make_unique<TImpl>()), path_(path) {
    impl_->path = path;
    // SQLite may say "busy" before its busy handler runs (a WAL being recovered by another
    // process); such an open is tried again within the same bound.
    const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
    for (;;) {
        try {
            impl_->Open();
            return;
        } catch (const HistoryError&) {
            const int code = impl_->db != nullptr ? sqlite3_extended_errcode(impl_->db) : 0;
            if (!IsBusy(code) || std::chrono::steady_clock::now() >= deadline) throw;
            sqlite3_close_v2(impl_->db);
            impl_->db = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

Store::~Store() = default;

int Store::SchemaVersion() {
    return impl_->ScalarInt("SELECT max(version) FROM schema_version", 0, "read");
}

void Store::Add(const Entry& e) {
    TImpl::Statement s;
    impl_->Prepare(s,
                   std::string("INSERT INTO entries(") + kColumns +
                       ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                   "write");
    const std::string start = UtcText(e.start), end = UtcText(e.end);
    const std::string* texts[] = {&e.id,        &start,           &end,          &e.host,
                                  &e.user,      &e.program,       &e.version,    &e.port,
                                  &e.usbId,     &e.usbSerial,     &e.firmwareOrigin};
    int i = 1;
    for (const std::string* text : texts) impl_->BindText(s, i++, *text);
    sqlite3_bind_int64(s.stmt, i++, static_cast<sqlite3_int64>(e.firmwareSize));
    const std::string* more[] = {&e.firmwareSha256, &e.keyId, &e.trustedComment, &e.outcome,
                                 &e.stage,          &e.cause, &e.causeDetail};
    for (const std::string* text : more) impl_->BindText(s, i++, *text);
    sqlite3_bind_int(s.stmt, 20, e.blocksSent);
    sqlite3_bind_int(s.stmt, 21, e.blocksTotal);
    sqlite3_bind_int(s.stmt, 22, e.tryNumber);
    const int rc = sqlite3_step(s.stmt);
    if (rc != SQLITE_DONE) impl_->Throw(rc, "write");
}

std::vector<Entry> Store::Query(const Filter& f) {
    std::string sql = std::string("SELECT ") + kColumns + " FROM entries WHERE 1";
    std::vector<std::string> binds;
    if (f.since) {
        sql += " AND start_utc >= ?";
        binds.push_back(UtcText(*f.since));
    }
    if (!f.serial.empty()) {
        sql += " AND usb_serial = ?";
        binds.push_back(f.serial);
    }
    if (!f.outcome.empty()) {
        sql += " AND outcome = ?";
        binds.push_back(f.outcome);
    }
    if (!f.firmwarePrefix.empty()) {
        // A range over the hex text, so the index serves it.
        std::string prefix;
        for (char c : f.firmwarePrefix) prefix += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        sql += " AND firmware_sha256 >= ? AND firmware_sha256 < ?";
        binds.push_back(prefix);
        binds.push_back(prefix + "\x7f");
    }
    sql += " ORDER BY start_utc DESC, id";
    if (f.limit > 0) sql += " LIMIT " + std::to_string(f.limit);
    TImpl::Statement s;
    impl_->Prepare(s, sql, "read");
    for (std::size_t i = 0; i < binds.size(); ++i)
        impl_->BindText(s, static_cast<int>(i + 1), binds[i]);
    std::vector<Entry> entries;
    for (;;) {
        const int rc = sqlite3_step(s.stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) impl_->Throw(rc, "read");
        entries.push_back(impl_->Read(s.stmt));
    }
    return entries;
}

std::vector<Entry> Store::Unsent(int limit) {
    TImpl::Statement s;
    impl_->Prepare(s,
                   std::string("SELECT ") + kColumns +
                       " FROM entries WHERE sent = 0 ORDER BY start_utc LIMIT " +
                       std::to_string(limit),
                   "read");
    std::vector<Entry> entries;
    for (;;) {
        const int rc = sqlite3_step(s.stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) impl_->Throw(rc, "read");
        entries.push_back(impl_->Read(s.stmt));
    }
    return entries;
}

void Store::MarkSent(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    impl_->Exec("BEGIN IMMEDIATE", "write");
    try {
        TImpl::Statement s;
        impl_->Prepare(s, "UPDATE entries SET sent = 1 WHERE id = ?", "write");
        for (const std::string& id : ids) {
            sqlite3_reset(s.stmt);
            impl_->BindText(s, 1, id);
            const int rc = sqlite3_step(s.stmt);
            if (rc != SQLITE_DONE) impl_->Throw(rc, "write");
        }
        impl_->Exec("COMMIT", "write");
    } catch (...) {
        sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

namespace {

// Whether the file at `path` opens as a sound history database now (another process may have
// set the damaged one aside and started anew).
bool SoundNow(const std::string& path) {
    sqlite3* db = nullptr;
    bool sound = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, static_cast<int>(kBusyWait.count()));
        sqlite3_stmt* check = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &check, nullptr) == SQLITE_OK &&
            sqlite3_step(check) == SQLITE_ROW) {
            const unsigned char* verdict = sqlite3_column_text(check, 0);
            sound = verdict != nullptr &&
                    std::strcmp(reinterpret_cast<const char*>(verdict), "ok") == 0;
        }
        sqlite3_finalize(check);
    }
    sqlite3_close_v2(db);
    return sound;
}

}  // namespace

std::string SetAside(const std::string& path) {
#ifndef _WIN32
    // One process sets a file aside at a time; the next finds the new one sound.
    const std::string lockPath = path + ".lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    struct Unlock {
        int fd;
        ~Unlock() {
            if (fd >= 0) ::close(fd);
        }
    } unlock{lock};
#endif
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    if (SoundNow(path)) return {};
    std::string stamp = UtcText(std::chrono::system_clock::now());
    for (char& c : stamp)
        if (c == ':') c = '-';  // a name Windows takes too
    const std::string aside = path + ".damaged-" + stamp;
    std::filesystem::rename(path, aside, ec);
    if (ec)
        throw HistoryError(HistoryError::Kind::Unusable, "cannot set the damaged history database " +
                                                             path + " aside: " + ec.message());
    // Its journal belongs to it; a stale -shm is only an index and is rebuilt.
    std::filesystem::rename(path + "-wal", aside + "-wal", ec);
    std::filesystem::remove(path + "-shm", ec);
    return aside;
}

}  // namespace quenmar::history
