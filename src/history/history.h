// The update history: one entry for every run that ended, kept in an SQLite database in the
// user's data folder and, for a production line, sent on to a shared PostgreSQL database.
//
// Recording never stands in an update's way: it happens after the run ended, a database that
// cannot be opened or written costs at most kBusyWait and gives a notice instead of an error,
// and a damaged database file is set aside (renamed, never emptied) before a new one starts.
// No Qt; SQLite always, libpq where the build found it (SharedHistoryAvailable()).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenmar::history {

// One run (for the station: one try) as it ended.
struct Entry {
    std::string id;  // 32 lower-case hex digits, random (NewEntryId); unique across PCs
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::string host;     // this PC's name
    std::string user;     // the account that ran the program
    std::string program;  // "quenmar-flash", "quenmar-updater"
    std::string version;  // the program's version
    std::string port;     // the serial port of the device; empty when no device was reached
    std::string usbId;    // vendor:product in lower-case hex ("0403:6001") where the system says
    std::string usbSerial;       // the adapter's USB serial number where the system says
    std::string firmwareOrigin;  // the download's URL or the local file's name as given
    std::uint64_t firmwareSize = 0;  // bytes of the firmware file; 0 when it was never had
    std::string firmwareSha256;      // of the file's bytes, lower-case hex; empty when never had
    std::string keyId;               // the signature's key id when the file was signed
    std::string trustedComment;      // the signature's trusted comment when signed
    std::string outcome;  // "completed", "unconfirmed", "failed", "stopped"
    std::string stage;    // where it ended: "download", "firmware", ..., "transfer"
    std::string cause;    // the cause's code ("http_status", "no_answer", ...); empty: none
    std::string causeDetail;  // the cause's data in one line (the status, the block, the port)
    int blocksSent = 0;
    int blocksTotal = 0;
    int tryNumber = 0;  // the station's try of this plug-in (1, 2, ...); 0 outside a station
};

// A fresh entry id: 128 random bits as 32 hex digits.
std::string NewEntryId();
// "2026-05-01T12:00:00.250Z"; and back (nullopt for text that is no such time). A date alone
// ("2026-05-01") reads as its midnight UTC.
std::string UtcText(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> ParseUtcText(const std::string& text);
// This PC's name and the user's account name; "unknown" when the system does not say.
std::string HostName();
std::string UserName();

// The local database: $XDG_DATA_HOME/Quenmar/history.sqlite3 (~/.local/share when unset or not
// absolute); %LOCALAPPDATA%\Quenmar\history.sqlite3 on Windows. Empty when neither the variable
// nor a home folder is known.
std::string DefaultDatabasePath();

// How long one database call may wait for another writer's lock: bounded so that a held
// database delays the end of a run by at most this much.
constexpr std::chrono::milliseconds kBusyWait{2000};
// How long a connection to the shared database may take before the entries wait for later.
constexpr std::chrono::seconds kSharedConnectWait{3};

// A database that cannot be used; what() names the file (or the redacted server) and the cause.
class HistoryError : public std::runtime_error {
  public:
    enum class Kind { Unusable, Damaged, Newer };
    HistoryError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind GetKind() const { return kind_; }

  private:
    Kind kind_;
};

// What a reading asks for; empty fields do not filter.
struct Filter {
    std::optional<std::chrono::system_clock::time_point> since;  // entries started at or after
    std::string serial;          // the USB serial number, exactly
    std::string outcome;         // an outcome name
    std::string firmwarePrefix;  // the start of the firmware's SHA-256 (hex, any case)
    int limit = 0;               // at most this many, newest first; 0: all
};

// The local SQLite database. One object per thread; several processes may hold the same file.
class Store {
  public:
    // Opens the file, creating it and its folder when missing (WAL journal, kBusyWait), and
    // brings its tables to this version's schema. Throws HistoryError: Damaged for a file that
    // is no database or a damaged one, Newer for a schema this version does not know, Unusable
    // for anything else (a read-only folder, a full disk), the system's cause in what().
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Adds one entry (not yet sent). Throws HistoryError as the constructor does.
    void Add(const Entry& entry);
    // The entries `filter` asks for, newest start first.
    std::vector<Entry> Query(const Filter& filter);
    // Up to `limit` entries not yet sent to the shared database, oldest first.
    std::vector<Entry> Unsent(int limit);
    // Marks these entries as sent.
    void MarkSent(const std::vector<std::string>& ids);
    // The schema version the file holds.
    int SchemaVersion();

    const std::string& Path() const { return path_; }

  private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
    std::string path_;
};

// The schema version this program writes, locally and in the shared database.
constexpr int kSchemaVersion = 1;

// Sets a damaged database file aside: renames it (and its -wal and -shm files) to
// "<path>.damaged-<UTC time>", unless another process did so already. Returns the new name
// (empty when the file had already been replaced by a sound one). Throws HistoryError when the
// rename fails.
std::string SetAside(const std::string& path);

// --- the shared database (PostgreSQL) --------------------------------------------------------

// Whether this build can reach a shared database (libpq was found).
bool SharedHistoryAvailable();

// Why `url` must not be used, or empty: a URL or connection string that holds a password is
// refused (the password belongs in a password file, passfile=...), as is one libpq cannot read.
std::string SharedUrlProblem(const std::string& url);
// `url` for a message or a log: any password replaced by "***".
std::string RedactUrl(const std::string& url);

// One connection to the shared database. The tables are made on first use (and their version
// recorded) under an advisory lock, so several PCs starting at once make them once.
class SharedStore {
  public:
    // Connects (at most kSharedConnectWait) and brings the tables to kSchemaVersion. Throws
    // HistoryError (Unusable: the server away, refused, a bad URL; Newer), naming the redacted
    // URL and the server's words.
    explicit SharedStore(const std::string& url);
    ~SharedStore();
    SharedStore(const SharedStore&) = delete;
    SharedStore& operator=(const SharedStore&) = delete;

    // Inserts the entries in one transaction; an id already there is left as it is. Returns how
    // many were new.
    int Send(const std::vector<Entry>& entries);
    std::vector<Entry> Query(const Filter& filter);

  private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

// --- recording at a run's end --------------------------------------------------------------

struct RecordOptions {
    bool enabled = true;         // history=off, --no-history: nothing is recorded
    std::string databasePath;    // empty: DefaultDatabasePath()
    std::string sharedUrl;       // empty: no shared database
    bool sendNow = true;         // false: only the local entry (the caller sends later)
};

// What became of a recording, for the run to say once and go on.
struct RecordResult {
    bool stored = false;           // the local database holds the entry
    int sent = 0;                  // entries that reached the shared database (this one and
                                   // earlier ones that waited)
    int waiting = 0;               // entries still waiting for the shared database
    std::vector<std::string> notices;  // one line each: what went wrong, what was set aside
};

// Records `entry` locally, then (with a shared URL and sendNow) sends every entry that waits.
// Never throws; a failure becomes a notice. Takes at most about kBusyWait plus
// kSharedConnectWait.
RecordResult Record(const Entry& entry, const RecordOptions& options);

// Sends the entries that wait in the local database to the shared one. Never throws.
RecordResult SendWaiting(const RecordOptions& options);

// Sends waiting entries to the shared database on a thread of its own, so that a station's tries
// never wait for the server: each Kick (after a try's local entry) wakes it, and while entries
// wait it tries again every `retry`. Notices go to `notify` (on the sender's thread), once per
// change of state: the first failure, and the return of the server.
class Sender {
  public:
    using Notify = std::function<void(const std::string& notice)>;
    Sender(RecordOptions options, Notify notify,
           std::chrono::milliseconds retry = std::chrono::seconds(30));
    // Makes one last attempt (at most about kSharedConnectWait) and ends the thread.
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Any thread: there is something to send.
    void Kick();
    // Entries sent so far, and waiting after the last attempt.
    int Sent() const { return sent_.load(); }
    int Waiting() const { return waiting_.load(); }

  private:
    void Loop();

    RecordOptions options_;
    Notify notify_;
    std::chrono::milliseconds retry_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool kicked_ = false;   // guarded by mutex_
    bool stopping_ = false; // guarded by mutex_
    std::atomic<int> sent_{0};
    std::atomic<int> waiting_{0};
    std::thread thread_;
};

}  // namespace quenmar::history
