// bench-history: what the update history costs.
//   1. recording one entry at a run's end (open, check the schema, insert, close), as Record does;
//   2. a filtered reading over 100,000 entries, in-process and as `quenmar-flash --history`
//      (the whole program: start, open, query, print);
//   3. entries per second when 32 processes record at once (a fleet's children).
// Usage: bench-history [entries-for-reading (100000)] [writers (32)] [entries-per-writer (50)]
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "history/history.h"

namespace h = quenmar::history;
using Clock = std::chrono::steady_clock;

namespace {

// Converts any steady-clock duration to fractional milliseconds, the unit every figure below is
// printed in.
double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

h::Entry Make(int i) {
    h::Entry e;
    e.id = h::NewEntryId();
    // Entry i starts 100,000 − i minutes ago, so the newest (i = 99,999) is one minute old; a week
    // is 10,080 minutes, which is why the "--since a week ago" query expects about 10,000 of
    // 100,000 rows.
    e.start = std::chrono::system_clock::now() - std::chrono::minutes(100000 - i);
    e.end = e.start + std::chrono::seconds(40);
    e.host = "bench-" + std::to_string(i % 8);
    e.user = "line";
    e.program = "quenmar-flash";
    e.version = "1.0";
    e.port = "/dev/ttyUSB" + std::to_string(i % 32);
    e.usbId = "0403:6001";
    e.usbSerial = "SN" + std::to_string(i % 20000);  // five runs per device
    e.firmwareOrigin = "http://firmware.quenmar.example/uploads/161121/quenmar.pex";
    e.firmwareSize = 17000;
    char sha[65];
    // "%08x%056d" gives 8 hex digits plus 56 zeros, 64 characters in a 65-byte buffer; i % 50 == 1
    // yields the prefix 01234567 that the --firmware query looks for, 2,000 of 100,000 entries.
    std::snprintf(sha, sizeof sha, "%08x%056d", (i % 50) * 0x01234567u, 0);  // 50 releases
    e.firmwareSha256 = sha;
    // Every tenth entry (i % 10 == 0) is a failure, so a week's roughly 10,000 entries hold about
    // 1,000 failed ones.
    e.outcome = i % 10 == 0 ? "failed" : "completed";
    e.stage = i % 10 == 0 ? "bootloader" : "transfer";
    e.cause = i % 10 == 0 ? "no_request" : "";
    e.blocksSent = 133;
    e.blocksTotal = 133;
    return e;
}

// Takes the samples by value and sorts them; the median is element n/2 and p95 is element
// n*95/100, e.g. index 285 of 300 samples.
void Stats(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms) sum += m;
    std::printf("%-58s mean %7.3f ms  median %7.3f ms  p95 %7.3f ms  max %7.3f ms  (n=%zu)\n", what,
                sum / ms.size(), ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back(), ms.size());
}

// Fills `path` with `n` entries in one transaction (the bench's set-up, not a figure).
void Fill(const std::string& path, int n) {
    { h::Store store(path); }
    // The rows go in through a raw connection so that one BEGIN/COMMIT covers all n inserts. They
    // rely on the entries table existing once Store has opened the file just above.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    // 18 placeholders; key_id, trusted_comment, cause_detail and try_number are fixed literals in
    // the SQL.
    sqlite3_prepare_v2(db,
                       "INSERT INTO entries(id, start_utc, end_utc, host, user_name, program, "
                       "version, port, usb_id, usb_serial, firmware_origin, firmware_size, "
                       "firmware_sha256, key_id, trusted_comment, outcome, stage, cause, "
                       "cause_detail, blocks_sent, blocks_total, try_number) VALUES(?,?,?,?,?,?,"
                       "?,?,?,?,?,?,?,'','',?,?,?,'',?,?,0)",
                       -1, &s, nullptr);
    for (int i = 0; i < n; ++i) {
        const h::Entry e = Make(i);
        // The order must match the first eleven columns of the INSERT; after binding them k is 12,
        // the firmware_size slot.
        const std::string texts[] = {e.id,   h::UtcText(e.start), h::UtcText(e.end), e.host,
                                     e.user, e.program,           e.version,         e.port,
                                     e.usbId, e.usbSerial,        e.firmwareOrigin};
        int k = 1;
        // SQLITE_TRANSIENT makes SQLite copy each text, needed because e and texts are destroyed
        // at the end of every iteration.
        for (const std::string& t : texts) sqlite3_bind_text(s, k++, t.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, k++, static_cast<sqlite3_int64>(e.firmwareSize));
        sqlite3_bind_text(s, k++, e.firmwareSha256.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, k++, e.outcome.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, k++, e.stage.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, k++, e.cause.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, k++, e.blocksSent);
        sqlite3_bind_int(s, k++, e.blocksTotal);
        sqlite3_step(s);
        // Reset lets the one prepared statement be reused; the next iteration's binds replace
        // every placeholder.
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Runs the built program with HOME at `home`; its wall time, output thrown away.
double RunProgram(const std::string& home, const std::vector<std::string>& args) {
    // The time includes fork, exec, the program's own start-up and its exit, the whole-program
    // cost the history figures report.
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // HOME and XDG_CONFIG_HOME point into the bench's home. XDG_DATA_HOME is removed so the
        // data directory falls back to HOME/.local/share, where Fill put the database.
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
        std::vector<char*> argv;
        const std::string program = std::string(QUENMAR_BIN_DIR) + "/quenmar-flash";
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit leaves the parent's copied stdio state and exit
        // handlers alone.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A failing run or one ended by a signal returns −1, and that value still enters the Stats
    // samples.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return Ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for text that is not a number.
    const int readingEntries = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int writers = argc > 2 ? std::atoi(argv[2]) : 32;
    const int perWriter = argc > 3 ? std::atoi(argv[3]) : 50;
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a
    // literal.
    char pattern[] = "/tmp/bench-history-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string root = pattern;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // nothing left in the buffer for a fork to copy

    // 1. Recording one entry, as a run's end does it (into a database that grows meanwhile).
    {
        const std::string path = root + "/one/history.sqlite3";
        std::vector<double> ms, cpu;
        for (int i = 0; i < 300; ++i) {
            const h::Entry e = Make(i);
            const auto t0 = Clock::now();
            // std::clock counts this process's CPU time; the gap between it and the wall time is
            // time spent waiting rather than computing.
            const std::clock_t c0 = std::clock();
            const h::RecordResult r = h::Record(e, {true, path, "", true});
            cpu.push_back(1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
            ms.push_back(Ms(Clock::now() - t0));
            if (!r.stored) {
                std::fprintf(stderr, "not stored: %s\n", r.notices.at(0).c_str());
                return 1;
            }
        }
        Stats("record one entry (open, insert, close), wall time", ms);
        Stats("record one entry, CPU time of this process", cpu);
        std::vector<double> open, add, close;
        // The same work again, split by four timestamps into opening, the Add and the destructor
        // run by reset, over a database that already holds the first 300 entries.
        for (int i = 0; i < 300; ++i) {
            const auto t0 = Clock::now();
            auto store = std::make_unique<h::Store>(path);
            const auto t1 = Clock::now();
            store->Add(Make(i));
            const auto t2 = Clock::now();
            store.reset();
            const auto t3 = Clock::now();
            open.push_back(Ms(t1 - t0));
            add.push_back(Ms(t2 - t1));
            close.push_back(Ms(t3 - t2));
        }
        Stats("  of which: open and check the schema", open);
        Stats("  of which: insert (commit)", add);
        Stats("  of which: close", close);
    }

    // 2. Reading over many entries.
    {
        const std::string home = root + "/home";
        const std::string path = home + "/.local/share/Quenmar/history.sqlite3";
        std::filesystem::create_directories(home + "/.config");
        const auto t0 = Clock::now();
        Fill(path, readingEntries);
        std::printf("(filled %d entries in %.0f ms, file %.1f MB)\n", readingEntries,
                    Ms(Clock::now() - t0),
                    static_cast<double>(std::filesystem::file_size(path)) / 1e6);
        struct Query {
            const char* name;
            h::Filter filter;
            std::vector<std::string> args;
        };
        const auto lastWeek = std::chrono::system_clock::now() - std::chrono::hours(24 * 7);
        const std::string since = h::UtcText(lastWeek).substr(0, 16);
        // Expected counts follow from Make: SN123 matches i % 20000 == 123, five of 100,000
        // entries.
        const Query queries[] = {
            {"--serial SN123 (5 of them)", {std::nullopt, "SN123", "", "", 0}, {"--serial", "SN123"}},
            {"--firmware 0123 (one release, 2,000)", {std::nullopt, "", "", "01234567", 0},
             {"--firmware", "01234567"}},
            {"--outcome failed --since a week ago (about 1,000)",
             {lastWeek, "", "failed", "", 0},
             {"--outcome", "failed", "--since", since}},
            {"--since a week ago (about 10,000)", {lastWeek, "", "", "", 0}, {"--since", since}},
            {"no filter (all)", {}, {}},
        };
        for (const Query& q : queries) {
            std::vector<double> in, program;
            std::size_t rows = 0;
            // Fifteen rounds per query; each in-process round builds a fresh Store, so its open is
            // part of the figure, and rows keeps the last round's count.
            for (int i = 0; i < 15; ++i) {
                const auto t1 = Clock::now();
                rows = h::Store(path).Query(q.filter).size();
                in.push_back(Ms(Clock::now() - t1));
                std::vector<std::string> args = {"--history"};
                args.insert(args.end(), q.args.begin(), q.args.end());
                program.push_back(RunProgram(home, args));
            }
            Stats((std::string("in-process ") + q.name + ", " + std::to_string(rows) + " rows").c_str(),
                  in);
            Stats((std::string("quenmar-flash --history ") + q.name).c_str(), program);
        }
    }

    // 3. Many writers at once.
    {
        const std::string path = root + "/many/history.sqlite3";
        { h::Store store(path); }
        const auto t0 = Clock::now();
        std::vector<pid_t> children;
        for (int w = 0; w < writers; ++w) {
            const pid_t pid = fork();
            if (pid == 0) {
                int lost = 0;
                for (int i = 0; i < perWriter; ++i)
                    lost += h::Record(Make(i), {true, path, "", true}).stored ? 0 : 1;
                // A child exits 1 if any of its Record calls reported not stored.
                _exit(lost > 0 ? 1 : 0);
            }
            children.push_back(pid);
        }
        int failed = 0;
        for (const pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            // A child ended by a signal counts as failed too, as does one that exited non-zero.
            failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
        // The span covers forking, all writes and reaping, so entries per second includes process
        // start-up.
        const double seconds = Ms(Clock::now() - t0) / 1000.0;
        // With the defaults, 32 × 50 = 1,600 entries are expected here.
        const std::size_t stored = h::Store(path).Query({}).size();
        std::printf("%d writers x %d entries: %zu stored in %.2f s = %.0f entries/s (%d writers lost "
                    "some)\n",
                    writers, perWriter, stored, seconds, static_cast<double>(stored) / seconds, failed);
    }
    // Removes every database and the fake home made under the temporary root.
    std::filesystem::remove_all(root);
    return 0;
}
