// The shared history in PostgreSQL (libpq). Each entry's id is the primary key and an insert of
// an id already there does nothing, so an entry sent twice (its "sent" mark lost in a crash, two
// processes sending the same waiting entries) is stored once.
#include <libpq-fe.h>

#include <cctype>

#include "history/entry_row.h"
#include "history/history.h"

namespace quenmar::history {
namespace {

// Taken for the tables' set-up, so that PCs starting at once make them once.
constexpr long long kSetUpLockKey = 0x51484953;  // "QHIS"

constexpr const char* kCreateTables = R"sql(
CREATE TABLE quenmar_history(
  id text PRIMARY KEY,
  start_utc timestamptz NOT NULL,
  end_utc timestamptz NOT NULL,
  host text NOT NULL, user_name text NOT NULL, program text NOT NULL, version text NOT NULL,
  port text NOT NULL, usb_id text NOT NULL, usb_serial text NOT NULL,
  firmware_origin text NOT NULL, firmware_size bigint NOT NULL, firmware_sha256 text NOT NULL,
  key_id text NOT NULL, trusted_comment text NOT NULL,
  outcome text NOT NULL, stage text NOT NULL, cause text NOT NULL, cause_detail text NOT NULL,
  blocks_sent integer NOT NULL, blocks_total integer NOT NULL, try_number integer NOT NULL,
  received_utc timestamptz NOT NULL DEFAULT now());
CREATE INDEX quenmar_history_start ON quenmar_history(start_utc);
CREATE INDEX quenmar_history_serial ON quenmar_history(usb_serial, start_utc);
CREATE INDEX quenmar_history_outcome ON quenmar_history(outcome, start_utc);
CREATE INDEX quenmar_history_firmware ON quenmar_history(firmware_sha256);
)sql";

constexpr const char* kTimeFormat = "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'";

// A null message becomes empty; trailing whitespace goes, then inner newlines and tabs become
// spaces.
std::string Trimmed(const char* text) {
    std::string s = text == nullptr ? "" : text;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    // libpq's messages may span lines; a notice is one.
    for (char& c : s)
        if (c == '\n' || c == '\t') c = ' ';
    return s;
}

}  // namespace

bool SharedHistoryAvailable() {
    return true;
}

std::string SharedUrlProblem(const std::string& url) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
    if (options == nullptr) {
        std::string why = "the shared history's address " + RedactUrl(url) +
                          " is no PostgreSQL connection string";
        if (error != nullptr) {
            why += " (" + RedactUrl(Trimmed(error)) + ")";
            PQfreemem(error);
        }
        return why;
    }
    std::string problem;
    // Only a non-empty password counts: "password=" with no value passes.
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (std::string(o->keyword) == "password" && o->val != nullptr && o->val[0] != '\0')
            problem = "the shared history's address " + RedactUrl(url) +
                      " holds a password; put it in a password file and name that file with "
                      "passfile=";
    }
    PQconninfoFree(options);
    return problem;
}

// Owns the connection: when the SharedStore constructor throws after connecting, the already built
// impl_ is destroyed and PQfinish still runs.
struct SharedStore::TImpl {
    PGconn* conn = nullptr;
    std::string shown;  // the redacted URL

    ~TImpl() {
        if (conn != nullptr) PQfinish(conn);
    }

    // The result's own error is preferred, else the connection's last message; the cause is
    // redacted because the server's words can quote connection details.
    [[noreturn]] void Throw(const std::string& doing, const PGresult* result = nullptr) const {
        std::string cause = result != nullptr ? Trimmed(PQresultErrorMessage(result)) : "";
        if (cause.empty()) cause = Trimmed(PQerrorMessage(conn));
        throw HistoryError(HistoryError::Kind::Unusable,
                           "cannot " + doing + " the shared history " + shown + ": " +
                               RedactUrl(cause));
    }

    // Runs `sql` with text parameters; the result when it has the status wanted.
    struct Result {
        // Run stores the result here before checking its status, so the PGresult is cleared even
        // when Run throws.
        PGresult* r = nullptr;
        ~Result() { PQclear(r); }
    };
    void Run(Result& out, const std::string& sql, const std::vector<std::string>& params,
             const std::string& doing) {
        std::vector<const char*> values;
        for (const std::string& p : params) values.push_back(p.c_str());
        // Without parameters the simple protocol, which takes several statements at once.
        out.r = values.empty() ? PQexec(conn, sql.c_str())
                               : PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()),
                                              nullptr, values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(out.r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Throw(doing, out.r);
    }
    void Run(const std::string& sql, const std::string& doing) {
        Result ignored;
        Run(ignored, sql, {}, doing);
    }

    // Order matters: the transaction-scoped advisory lock is held until COMMIT or ROLLBACK, so a
    // second PC blocks here, then reads version 1 and skips creating the tables.
    void SetUp() {
        Run("BEGIN", "set up");
        try {
            Run("SELECT pg_advisory_xact_lock(" + std::to_string(kSetUpLockKey) + ")", "set up");
            Run("CREATE TABLE IF NOT EXISTS quenmar_history_schema(version integer NOT NULL, "
                "applied_utc timestamptz NOT NULL DEFAULT now())",
                "set up");
            Result version;
            Run(version, "SELECT coalesce(max(version), 0) FROM quenmar_history_schema", {}, "read");
            // coalesce turns an empty version table into 0, the case that makes the tables.
            const int have = std::atoi(PQgetvalue(version.r, 0, 0));
            if (have > kSchemaVersion)
                throw HistoryError(HistoryError::Kind::Newer,
                                   "the shared history " + shown + " has schema version " +
                                       std::to_string(have) + ", made by a newer program; this one knows up to " +
                                       std::to_string(kSchemaVersion));
            if (have == 0) {
                Run(kCreateTables, "set up");
                Run("INSERT INTO quenmar_history_schema(version) VALUES(" +
                        std::to_string(kSchemaVersion) + ")",
                    "set up");
            }
            // Later versions add their steps here: if (have < 2) ALTER TABLE ...
            Run("COMMIT", "set up");
        } catch (...) {
            // The ROLLBACK's own result is discarded, so the original error, Newer included, is
            // the one rethrown.
            PQclear(PQexec(conn, "ROLLBACK"));
            throw;
        }
    }
};

SharedStore::SharedStore(const std::string& url) : impl_(std::make_unique<TImpl>()) {
    impl_->shown = RedactUrl(url);
    if (const std::string problem = SharedUrlProblem(url); !problem.empty())
        throw HistoryError(HistoryError::Kind::Unusable, problem);
    // kSharedConnectWait of 3 seconds becomes "3", libpq's whole-second connect_timeout.
    const std::string timeout = std::to_string(kSharedConnectWait.count());
    const char* keywords[] = {"dbname", "connect_timeout", "application_name", nullptr};
    const char* values[] = {url.c_str(), timeout.c_str(), "quenmar-history", nullptr};
    // The URL's own connect_timeout, if any, wins over ours (expand_dbname puts it later).
    impl_->conn = PQconnectdbParams(keywords, values, 1);
    // A failed connection object is kept in conn before Throw, so its message can be read and
    // TImpl frees it.
    if (impl_->conn == nullptr || PQstatus(impl_->conn) != CONNECTION_OK) impl_->Throw("reach");
    // The server's notices ("already exists, skipping") are not the program's output.
    PQsetNoticeProcessor(impl_->conn, [](void*, const char*) {}, nullptr);
    // Applies to every later statement in this session, including the wait for another PC's set-up
    // lock, which then fails as Unusable after 10 seconds.
    impl_->Run("SET statement_timeout = '10s'", "set up");
    impl_->SetUp();
}

SharedStore::~SharedStore() = default;

// All inserts share one transaction: any failure rolls every entry back, so none is counted sent.
// PQcmdTuples gives "1" per new row and "0" for an id already there, so three entries with one
// known return 2.
int SharedStore::Send(const std::vector<Entry>& entries) {
    if (entries.empty()) return 0;
    impl_->Run("BEGIN", "write");
    int added = 0;
    try {
        for (const Entry& e : entries) {
            TImpl::Result r;
            impl_->Run(r,
                       "INSERT INTO quenmar_history(id, start_utc, end_utc, host, user_name, "
                       "program, version, port, usb_id, usb_serial, firmware_origin, "
                       "firmware_size, firmware_sha256, key_id, trusted_comment, outcome, stage, "
                       "cause, cause_detail, blocks_sent, blocks_total, try_number) VALUES($1, "
                       "$2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, "
                       "$18, $19, $20, $21, $22) ON CONFLICT (id) DO NOTHING",
                       {e.id, UtcText(e.start), UtcText(e.end), e.host, e.user, e.program,
                        e.version, e.port, e.usbId, e.usbSerial, e.firmwareOrigin,
                        std::to_string(e.firmwareSize), e.firmwareSha256, e.keyId,
                        e.trustedComment, e.outcome, e.stage, e.cause, e.causeDetail,
                        std::to_string(e.blocksSent), std::to_string(e.blocksTotal),
                        std::to_string(e.tryNumber)},
                       "write");
            added += std::atoi(PQcmdTuples(r.r));
        }
        impl_->Run("COMMIT", "write");
    } catch (...) {
        PQclear(PQexec(impl_->conn, "ROLLBACK"));
        throw;
    }
    return added;
}

std::vector<Entry> SharedStore::Query(const Filter& f) {
    // Times come back as UTC text in UtcText's shape, and the columns follow the entries order
    // EntryFromRow reads by position.
    std::string sql = std::string("SELECT id, to_char(start_utc AT TIME ZONE 'UTC', ") +
                      kTimeFormat + "), to_char(end_utc AT TIME ZONE 'UTC', " + kTimeFormat +
                      "), host, user_name, program, version, port, usb_id, usb_serial, "
                      "firmware_origin, firmware_size, firmware_sha256, key_id, trusted_comment, "
                      "outcome, stage, cause, cause_detail, blocks_sent, blocks_total, try_number "
                      "FROM quenmar_history WHERE true";
    std::vector<std::string> params;
    // Each filter value becomes the next numbered placeholder: since and outcome set give $1 and
    // $2.
    auto param = [&params](std::string value) {
        params.push_back(std::move(value));
        return std::string("$").append(std::to_string(params.size()));
    };
    if (f.since) sql += " AND start_utc >= " + param(UtcText(*f.since)) + "::timestamptz";
    if (!f.serial.empty()) sql += " AND usb_serial = " + param(f.serial);
    if (!f.outcome.empty()) sql += " AND outcome = " + param(f.outcome);
    // Stored digests are lower-case hex, so the prefix is lowered and matched with a trailing %.
    if (!f.firmwarePrefix.empty()) {
        std::string prefix;
        for (char c : f.firmwarePrefix)
            prefix += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        sql += " AND firmware_sha256 LIKE " + param(prefix + "%");
    }
    // id breaks ties between equal start times, keeping the order stable between readings.
    sql += " ORDER BY start_utc DESC, id";
    // A limit of 0 or below adds no LIMIT and returns every match.
    if (f.limit > 0) sql += " LIMIT " + std::to_string(f.limit);
    TImpl::Result r;
    impl_->Run(r, sql, params, "read");
    std::vector<Entry> entries;
    const int rows = PQntuples(r.r);
    for (int row = 0; row < rows; ++row) {
        // PQgetvalue gives an empty string for NULL, which is what EntryFromRow expects.
        auto text = [&r, row](int column) { return std::string(PQgetvalue(r.r, row, column)); };
        entries.push_back(EntryFromRow(text));
    }
    return entries;
}

}  // namespace quenmar::history
