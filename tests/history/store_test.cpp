// The local history database on disk: what an entry keeps, the readings' filters, and the faults
// a user meets (many writers at once, a folder that cannot be written, a full disk, a damaged
// file), each with real files and real processes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "history/history.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace h = quenmar::history;
using std::chrono::system_clock;

namespace {

system_clock::time_point At(const char* text) {
    return *h::ParseUtcText(text);
}

h::Entry SampleEntry(const std::string& serial = "A50285BI", const char* start = "2026-05-01T12:00:00.250Z",
                     const std::string& outcome = "completed") {
    h::Entry e;
    e.id = h::NewEntryId();
    e.start = At(start);
    e.end = e.start + std::chrono::seconds(42);
    e.host = "bench-3";
    e.user = "line";
    e.program = "quenmar-flash";
    e.version = "1.0";
    e.port = "/dev/ttyUSB0";
    e.usbId = "0403:6001";
    e.usbSerial = serial;
    e.firmwareOrigin = "http://firmware.quenmar.example/uploads/161121/quenmar.pex";
    e.firmwareSize = 17000;
    e.firmwareSha256 = "ab12" + std::string(60, '0');
    e.keyId = "E2A1B3C4D5E6F708";
    e.trustedComment = "release 4.2";
    e.outcome = outcome;
    e.stage = outcome == "completed" ? "transfer" : "bootloader";
    e.cause = outcome == "completed" ? "" : "no_request";
    e.causeDetail = outcome == "completed" ? "" : "20 polls without an answer";
    e.blocksSent = 47;
    e.blocksTotal = 47;
    e.tryNumber = 2;
    return e;
}

bool SameEntry(const h::Entry& a, const h::Entry& b) {
    return a.id == b.id && a.start == b.start && a.end == b.end && a.host == b.host &&
           a.user == b.user && a.program == b.program && a.version == b.version &&
           a.port == b.port && a.usbId == b.usbId && a.usbSerial == b.usbSerial &&
           a.firmwareOrigin == b.firmwareOrigin && a.firmwareSize == b.firmwareSize &&
           a.firmwareSha256 == b.firmwareSha256 && a.keyId == b.keyId &&
           a.trustedComment == b.trustedComment && a.outcome == b.outcome && a.stage == b.stage &&
           a.cause == b.cause && a.causeDetail == b.causeDetail && a.blocksSent == b.blocksSent &&
           a.blocksTotal == b.blocksTotal && a.tryNumber == b.tryNumber;
}

// Folds the journal into the file and removes it (entries live in the -wal file until SQLite's
// checkpoint), so that the file alone holds every entry.
void FoldJournal(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
}

[[maybe_unused]] std::size_t CountEntries(const std::string& path) {  // POSIX-only tests use it
    return h::Store(path).Query({}).size();
}

}  // namespace

TEST(HistoryEntry, TimesAndIds) {
    EXPECT_EQ(h::UtcText(At("2026-05-01T12:00:00.250Z")), "2026-05-01T12:00:00.250Z");
    EXPECT_EQ(h::UtcText(At("2026-05-01")), "2026-05-01T00:00:00.000Z");
    EXPECT_EQ(h::UtcText(At("2026-05-01T07:08")), "2026-05-01T07:08:00.000Z");
    for (const char* bad : {"", "yesterday", "2026-13-01", "2026-02-30", "2026-05-01T25:00",
                            "2026-05-01 12:00", "2026-05-01T12:00:00+02:00", "2026-5-1"})
        EXPECT_FALSE(h::ParseUtcText(bad).has_value()) << bad;
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = h::NewEntryId();
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 1000u);
}

#ifndef _WIN32
TEST(HistoryEntry, DataFolder) {
    const char* oldXdg = std::getenv("XDG_DATA_HOME");
    const std::string savedXdg = oldXdg ? oldXdg : "";
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", "/home/line", 1);
    setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(h::DefaultDatabasePath(), "/srv/data/Quenmar/history.sqlite3");
    setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored, as XDG says
    EXPECT_EQ(h::DefaultDatabasePath(), "/home/line/.local/share/Quenmar/history.sqlite3");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(h::DefaultDatabasePath(), "/home/line/.local/share/Quenmar/history.sqlite3");
    unsetenv("HOME");
    EXPECT_EQ(h::DefaultDatabasePath(), "");
    setenv("HOME", savedHome.c_str(), 1);
    if (oldXdg) setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
}
#endif

TEST(HistoryStore, KeepsEveryFieldAndItsSchemaVersion) {
    TempDir dir;
    const std::string path = dir.File("sub/folder/history.sqlite3");  // the folders are made
    const h::Entry entry = SampleEntry();
    h::Store(path).Add(entry);
    h::Store store(path);
    EXPECT_EQ(store.SchemaVersion(), h::kSchemaVersion);
    const auto all = store.Query({});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(SameEntry(all[0], entry));
    // Texts are bytes: quotes, a line end, non-ASCII all come back as they went in.
    h::Entry odd = SampleEntry();
    odd.trustedComment = "it's \"4.2\"\nbeta \xc3\xa9";
    odd.causeDetail = std::string("nul\0inside", 10);
    store.Add(odd);
    h::Filter byId;
    const auto back = store.Query(byId);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(SameEntry(back[0].id == odd.id ? back[0] : back[1], odd));
}

TEST(HistoryStore, FiltersNewestFirst) {
    TempDir dir;
    h::Store store(dir.File("history.sqlite3"));
    h::Entry a = SampleEntry("S1", "2026-05-01T08:00:00.000Z", "completed");
    h::Entry b = SampleEntry("S2", "2026-05-02T08:00:00.000Z", "failed");
    h::Entry c = SampleEntry("S1", "2026-05-03T08:00:00.000Z", "failed");
    c.firmwareSha256 = "cd34" + std::string(60, '1');
    for (const h::Entry* e : {&a, &b, &c}) store.Add(*e);

    struct Case {
        const char* name;
        h::Filter filter;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"all", {}, {c.id, b.id, a.id}},
        {"since a date", {At("2026-05-02"), "", "", "", 0}, {c.id, b.id}},
        {"serial", {std::nullopt, "S1", "", "", 0}, {c.id, a.id}},
        {"outcome", {std::nullopt, "", "failed", "", 0}, {c.id, b.id}},
        {"firmware prefix, any case", {std::nullopt, "", "", "CD3", 0}, {c.id}},
        {"firmware prefix whole", {std::nullopt, "", "", a.firmwareSha256, 0}, {b.id, a.id}},
        {"all filters", {At("2026-05-01T09:00"), "S1", "failed", "cd", 0}, {c.id}},
        {"nothing matches", {std::nullopt, "S9", "", "", 0}, {}},
        {"limit", {std::nullopt, "", "", "", 2}, {c.id, b.id}},
    };
    for (const Case& t : cases) {
        std::vector<std::string> got;
        for (const h::Entry& e : store.Query(t.filter)) got.push_back(e.id);
        EXPECT_EQ(got, t.ids) << t.name;
    }
}

TEST(HistoryStore, UnsentUntilMarked) {
    TempDir dir;
    h::Store store(dir.File("history.sqlite3"));
    const h::Entry a = SampleEntry("S1", "2026-05-01T08:00:00.000Z");
    const h::Entry b = SampleEntry("S2", "2026-05-02T08:00:00.000Z");
    store.Add(a);
    store.Add(b);
    ASSERT_EQ(store.Unsent(10).size(), 2u);
    EXPECT_EQ(store.Unsent(10)[0].id, a.id);  // oldest first
    store.MarkSent({a.id});
    ASSERT_EQ(store.Unsent(10).size(), 1u);
    EXPECT_EQ(store.Unsent(10)[0].id, b.id);
    EXPECT_THROW(store.Add(a), h::HistoryError);  // an id is stored once
}

TEST(HistoryStore, NewerSchemaIsLeftAlone) {
    TempDir dir;
    const std::string path = dir.File("history.sqlite3");
    h::Store(path).Add(SampleEntry());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO schema_version VALUES(7, 'later')", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    try {
        h::Store store(path);
        FAIL() << "a newer schema was opened";
    } catch (const h::HistoryError& e) {
        EXPECT_EQ(e.GetKind(), h::HistoryError::Kind::Newer);
        EXPECT_NE(std::string(e.what()).find("schema version 7"), std::string::npos) << e.what();
    }
    const h::RecordResult r = h::Record(SampleEntry(), {true, path, "", true});
    EXPECT_FALSE(r.stored);
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(path));  // not set aside: it is not damaged
}

TEST(HistoryRecord, OffRecordsNothing) {
    TempDir dir;
    const std::string path = dir.File("history.sqlite3");
    const h::RecordResult r = h::Record(SampleEntry(), {false, path, "", true});
    EXPECT_FALSE(r.stored);
    EXPECT_TRUE(r.notices.empty());
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A file that is no database, and a database whose table pages were overwritten: each is set
// aside whole under a name that says so, and a new history begins with the entry.
TEST(HistoryRecord, DamagedFileIsSetAsideNotEmptied) {
    struct Case {
        const char* name;
        bool header;  // damage the file's header (else its later pages)
    };
    for (const Case t : {Case{"no database", true}, Case{"damaged pages", false}}) {
        SCOPED_TRACE(t.name);
        TempDir dir;
        const std::string path = dir.File("history.sqlite3");
        std::string damaged;
        if (t.header) {
            damaged = std::string(8192, 'x');
            dir.Write("history.sqlite3", damaged);
        } else {
            {
                h::Store store(path);
                for (int i = 0; i < 200; ++i) store.Add(SampleEntry());
            }
            // Everything into the file itself, so that damaging it damages the entries.
            FoldJournal(path);
            std::string bytes = ReadWholeFile(path);
            ASSERT_GT(bytes.size(), 8192u);
            for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = '\xa5';
            dir.Write("history.sqlite3", bytes);
            damaged = bytes;
        }
        const h::Entry entry = SampleEntry();
        const h::RecordResult r = h::Record(entry, {true, path, "", true});
        EXPECT_TRUE(r.stored);
        ASSERT_EQ(r.notices.size(), 1u);
        EXPECT_NE(r.notices[0].find("is damaged"), std::string::npos) << r.notices[0];
        EXPECT_NE(r.notices[0].find("set aside as " + path + ".damaged-"), std::string::npos)
            << r.notices[0];
        std::vector<std::string> aside;
        for (const auto& f : std::filesystem::directory_iterator(dir.Path()))
            if (f.path().filename().string().find(".damaged-") != std::string::npos &&
                f.path().extension() != ".sqlite3-wal" &&
                f.path().string().find("-wal") == std::string::npos)
                aside.push_back(f.path().string());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(ReadWholeFile(aside[0]), damaged);  // byte for byte what was there
        const auto now = h::Store(path).Query({});
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(now[0].id, entry.id);
    }
}

#ifndef _WIN32

namespace {

// Runs `body` in a child process; its exit status (or 128 + the signal that ended it).
template <typename Fn>
int InChild(Fn body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a child: gives up root, so that folder permissions hold (root writes anywhere).
bool DropRoot() {
    if (geteuid() != 0) return true;
    const passwd* nobody = getpwnam("nobody");
    return nobody != nullptr && setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0;
}

}  // namespace

// 32 processes at once (a fleet's children), each recording its entries: none is lost.
TEST(HistoryRecord, ConcurrentWritersLoseNothing) {
    TempDir dir;
    const std::string path = dir.File("Quenmar/history.sqlite3");
    constexpr int kWriters = 32, kEach = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kEach; ++i) {
                h::Entry e = SampleEntry("W" + std::to_string(w));
                e.tryNumber = i;
                const h::RecordResult r = h::Record(e, {true, path, "", true});
                if (!r.stored || !r.notices.empty()) {
                    ++failures;
                    for (const auto& n : r.notices) std::fprintf(stderr, "writer %d: %s\n", w, n.c_str());
                }
            }
            _exit(failures > 0 ? 1 : 0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer lost an entry";
    }
    h::Store store(path);
    EXPECT_EQ(store.Query({}).size(), static_cast<std::size_t>(kWriters * kEach));
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(store.Query({std::nullopt, "W" + std::to_string(w), "", "", 0}).size(),
                  static_cast<std::size_t>(kEach));
}

// A data folder the user cannot write, and a database file the user cannot write: the run gets a
// notice naming the file, and no entry, and nothing else changes.
TEST(HistoryRecord, ReadOnlyFolderOrFileGivesANotice) {
    TempDir dir;
    std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));  // for nobody
    const std::string folder = dir.File("ro");
    std::filesystem::create_directories(folder);
    const std::string existing = dir.File("rofile/history.sqlite3");
    h::Store(existing).Add(SampleEntry());
    FoldJournal(existing);
    std::filesystem::permissions(folder, std::filesystem::perms(0555));
    std::filesystem::permissions(dir.File("rofile"), std::filesystem::perms(0555));
    std::filesystem::permissions(existing, std::filesystem::perms(0444));
    for (const std::string& path : {folder + "/history.sqlite3", folder + "/deeper/history.sqlite3", existing}) {
        SCOPED_TRACE(path);
        const int status = InChild([&path] {
            if (!DropRoot()) return 90;
            const h::RecordResult r = h::Record(SampleEntry(), {true, path, "", true});
            if (r.stored) return 91;
            if (r.notices.size() != 1) return 92;
            if (r.notices[0].find(path) == std::string::npos) return 93;
            if (r.notices[0].find("this run is not in the history") == std::string::npos) return 94;
            std::fprintf(stderr, "notice: %s\n", r.notices[0].c_str());
            return 0;
        });
        EXPECT_EQ(status, 0);
    }
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    std::filesystem::permissions(dir.File("rofile"), std::filesystem::perms(0755));
    std::filesystem::permissions(existing, std::filesystem::perms(0644));
    EXPECT_EQ(CountEntries(existing), 1u);
}

// A full disk, for real: the child may not grow any file beyond its present size (RLIMIT_FSIZE
// makes write() fail with EFBIG). The entry is not stored, the run hears so, and the entries
// already there are whole afterwards.
TEST(HistoryRecord, FullDiskGivesANoticeAndKeepsWhatIsThere) {
    TempDir dir;
    const std::string path = dir.File("history.sqlite3");
    {
        h::Store store(path);
        for (int i = 0; i < 50; ++i) store.Add(SampleEntry());
    }
    const int status = InChild([&path] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1024, 1024};  // below the database's and its journal's size
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
        int notices = 0;
        for (int i = 0; i < 3; ++i) {
            const h::RecordResult r = h::Record(SampleEntry(), {true, path, "", true});
            if (r.stored) return 91;
            notices += static_cast<int>(r.notices.size());
            if (i == 0) std::fprintf(stderr, "notice: %s\n", r.notices.at(0).c_str());
        }
        return notices == 3 ? 0 : 92;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(CountEntries(path), 50u);
    // Not taken for damage: nothing was set aside.
    for (const auto& f : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_EQ(f.path().string().find(".damaged-"), std::string::npos) << f.path();
    h::Store(path).Add(SampleEntry());
    EXPECT_EQ(CountEntries(path), 51u);
}

#endif
