// The update history through the shipped quenmar-flash: --history reads what runs recorded (a
// table, JSON lines, CSV, with filters), and every kind of run records its entry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <set>
#include <thread>

#include "flash_run.h"
#include "history/history.h"
#include "support/device_sim.h"
#include "support/json_lines.h"
#include "support/minisign_tool.h"
#include "support/sim_bench.h"
#include "../history/postgres_server.h"

using namespace flashrun;
namespace h = quenmar::history;

namespace {

class FlashHistory : public FlashRun {
  protected:
    std::string DatabasePath() const { return home_ + "/.local/share/Quenmar/history.sqlite3"; }

    h::Entry Sample(const std::string& serial, const char* start, const std::string& outcome) {
        h::Entry e;
        e.id = h::NewEntryId();
        e.start = *h::ParseUtcText(start);
        e.end = e.start + std::chrono::seconds(30);
        e.host = "bench-1";
        e.user = "line";
        e.program = "quenmar-flash";
        e.version = "1.0";
        e.port = "/dev/ttyUSB0";
        e.usbId = "0403:6001";
        e.usbSerial = serial;
        e.firmwareOrigin = "fw, \"beta\".pex";  // a comma and quotes for the CSV
        e.firmwareSize = 6016;
        e.firmwareSha256 = (outcome == "completed" ? "aa" : "bb") + std::string(62, '0');
        e.outcome = outcome;
        e.stage = outcome == "completed" ? "transfer" : "bootloader";
        e.cause = outcome == "completed" ? "" : "no_request";
        e.causeDetail = outcome == "completed" ? "" : "20 polls unanswered";
        e.blocksTotal = 47;
        e.blocksSent = outcome == "completed" ? 47 : 0;
        return e;
    }
};

using testsupport::JsonLines;

}  // namespace

TEST_F(FlashHistory, ReadsTheHistoryWithFilters) {
    // No database yet: an empty table, and none is made by reading.
    RunResult r = Run({"--history"}, "");
    EXPECT_TRUE(r.Exited(0)) << r;
    EXPECT_TRUE(r.OutHas("START (UTC)")) << r;
    EXPECT_FALSE(std::filesystem::exists(DatabasePath()));

    const h::Entry a = Sample("SER-A", "2026-05-01T08:00:00.000Z", "completed");
    const h::Entry b = Sample("SER-B", "2026-05-02T09:30:00.000Z", "failed");
    const h::Entry c = Sample("SER-A", "2026-05-03T10:00:00.000Z", "failed");
    {
        h::Store store(DatabasePath());
        for (const h::Entry* e : {&a, &b, &c}) store.Add(*e);
    }
    r = Run({"--history"}, "");
    ASSERT_TRUE(r.Exited(0)) << r;
    const std::size_t first = r.out.find("2026-05-03T10:00:00"), last = r.out.find("2026-05-01T08:00:00");
    EXPECT_TRUE(first != std::string::npos && last != std::string::npos && first < last) << r;
    EXPECT_TRUE(r.OutHas("no_request: 20 polls unanswered")) << r;

    const struct {
        std::vector<std::string> filters;
        std::vector<std::string> ids;
    } cases[] = {
        {{}, {c.id, b.id, a.id}},
        {{"--since", "2026-05-02"}, {c.id, b.id}},
        {{"--serial", "SER-A"}, {c.id, a.id}},
        {{"--outcome", "failed", "--since=2026-05-02T12:00"}, {c.id}},
        {{"--firmware", "AA"}, {a.id}},
    };
    for (const auto& t : cases) {
        std::vector<std::string> args = {"--history", "--json"};
        args.insert(args.end(), t.filters.begin(), t.filters.end());
        r = Run(args, "");
        ASSERT_TRUE(r.Exited(0)) << r;
        std::vector<std::string> ids;
        for (const auto& line : JsonLines(r.out)) ids.push_back(line.at("id"));
        EXPECT_EQ(ids, t.ids) << r;
    }
    r = Run({"--history", "--json", "--serial", "SER-B"}, "");
    const auto lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("start"), "2026-05-02T09:30:00.000Z");
    EXPECT_EQ(lines[0].at("cause_detail"), "20 polls unanswered");
    EXPECT_EQ(lines[0].at("block_count"), 47);

    r = Run({"--history", "--csv", "--serial", "SER-B"}, "");
    ASSERT_TRUE(r.Exited(0)) << r;
    EXPECT_EQ(r.out.rfind("id,start,end,host,user,", 0), 0u) << r;
    EXPECT_TRUE(r.OutHas(",\"fw, \"\"beta\"\".pex\",6016,")) << r;

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--history", "--since", "last week"},
          {"--history", "--outcome", "ok"},
          {"--history", "--firmware", "xyz"}}) {
        r = Run(bad, "");
        EXPECT_TRUE(r.Exited(2)) << r;
        EXPECT_TRUE(r.ErrHas("try --help")) << r;
    }
}

// Every kind of run ends with its entry: one device, several at once (each child records its
// own, naming the file as given, not the fleet's private copy); --no-history records nothing.
TEST_F(FlashHistory, EveryRunRecordsOneEntry) {
    const std::string pex = WritePex("fw.pex", SampleRecords());
    const std::string pexBytes = ReadWholeFile(pex);
    {
        DeviceSim device({});
        const RunResult r = Run({"--port", device.Path(), "--file", pex, "--passphrase", kPassphrase}, "");
        ASSERT_TRUE(r.Exited(0)) << r;
        EXPECT_FALSE(r.ErrHas("history")) << r;
    }
    auto all = h::Store(DatabasePath()).Query({});
    ASSERT_EQ(all.size(), 1u);
    const h::Entry e = all[0];
    EXPECT_EQ(e.outcome, "completed");
    EXPECT_EQ(e.stage, "transfer");
    EXPECT_EQ(e.cause, "");
    EXPECT_EQ(e.program, "quenmar-flash");
    EXPECT_EQ(e.firmwareOrigin, pex);
    EXPECT_EQ(e.firmwareSize, pexBytes.size());
    EXPECT_EQ(e.firmwareSha256.size(), 64u);
    EXPECT_GT(e.blocksTotal, 0);
    EXPECT_EQ(e.blocksSent, e.blocksTotal);
    EXPECT_EQ(e.host, h::HostName());
    EXPECT_EQ(e.user, h::UserName());
    EXPECT_LE(e.start, e.end);
    EXPECT_EQ(e.tryNumber, 0);

    {
        DeviceSim a({}), b({});
        const RunResult r = Run({"--port", a.Path(), "--port", b.Path(), "--file", pex, "--passphrase",
                                 kPassphrase},
                                "");
        ASSERT_TRUE(r.Exited(0)) << r;
        all = h::Store(DatabasePath()).Query({});
        ASSERT_EQ(all.size(), 3u);
        std::set<std::string> ports;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(all[i].firmwareOrigin, pex);  // not the copy the children loaded
            EXPECT_EQ(all[i].firmwareSha256, e.firmwareSha256);
            EXPECT_EQ(all[i].outcome, "completed");
            ports.insert(all[i].port);
        }
        EXPECT_EQ(ports, (std::set<std::string>{a.Path(), b.Path()}));
    }
    {
        DeviceSim device({});
        const RunResult r = Run({"--no-history", "--port", device.Path(), "--file", pex,
                                 "--passphrase", kPassphrase},
                                "");
        ASSERT_TRUE(r.Exited(0)) << r;
    }
    // A run that fails early is recorded too, with its stage and cause.
    const RunResult failed = Run({"--port", "/dev/null-no-such-port", "--file", pex, "--passphrase", kPassphrase}, "");
    EXPECT_TRUE(failed.Exited(1)) << failed;
    all = h::Store(DatabasePath()).Query({});
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].outcome, "failed");
    EXPECT_EQ(all[0].stage, "connect");
    EXPECT_EQ(all[0].cause, "port_open_failed");
    EXPECT_NE(all[0].causeDetail.find("/dev/null-no-such-port"), std::string::npos) << all[0].causeDetail;
}

// A station's try is recorded from the engine's result of that try, with the firmware checked
// at the start: the signature's key id and trusted comment too, as a single run records them.
TEST_F(FlashHistory, StationEntryCarriesTheSignatureOfItsFirmware) {
    const testsupport::MinisignKey maker(dir_, "maker");
    const std::string pex = WritePex("signed.pex", SampleRecords());
    maker.Sign(pex, "version 3.1.4");
    SimBench bench(1);
    Started s = Start({"--watch", "--json", "--file", pex, "--passphrase", kPassphrase,
                       "--public-key", maker.publicKey, "-p", bench.Fixtures()[0]},
                      "");
    DeviceSim& device = bench.Plug(0, {"--stay"});
    ASSERT_TRUE(device.WaitForLog("staying plugged in", 30s)) << device.Log() << s.Out();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (s.Out().find("\"event\":\"try\"") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(s.tool->Signal(SIGTERM));
    const RunResult r = Finish(s);
    bench.Unplug(0);
    EXPECT_TRUE(r.Exited(0)) << r;

    const std::vector<h::Entry> all = h::Store(DatabasePath()).Query({});
    ASSERT_EQ(all.size(), 1u) << r;
    const h::Entry& e = all[0];
    EXPECT_EQ(e.outcome, "completed");
    EXPECT_EQ(e.keyId, maker.keyId);
    EXPECT_EQ(e.trustedComment, "version 3.1.4");
    EXPECT_EQ(e.firmwareOrigin, pex);
    EXPECT_EQ(e.tryNumber, 1);
    EXPECT_GT(e.blocksTotal, 0);
    EXPECT_EQ(e.blocksSent, e.blocksTotal);
    EXPECT_EQ(e.port, bench.Fixtures()[0]);
}

// A data folder that cannot be written: the update completes as ever, exit 0, and the run says
// once that it is not in the history (standard error, and a JSON line before the outcome line).
TEST_F(FlashHistory, UnwritableHistoryNeverFailsTheUpdate) {
    const std::string pex = WritePex("fw.pex", SampleRecords());
    // A file where the data folder should be: no folder can be made there, not even by root.
    std::filesystem::create_directories(home_ + "/.local/share");
    dir_.Write("home/.local/share/Quenmar", "not a folder");
    DeviceSim device({});
    const RunResult r = Run({"--json", "--port", device.Path(), "--file", pex, "--passphrase", kPassphrase}, "");
    ASSERT_TRUE(r.Exited(0)) << r;
    std::vector<nlohmann::json> lines = JsonLines(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back().at("event"), "outcome");
    EXPECT_EQ(lines.back().at("status"), "completed");
    const nlohmann::json& notice = lines[lines.size() - 2];
    EXPECT_EQ(notice.at("event"), "history") << r;
    EXPECT_NE(notice.at("notice").get<std::string>().find("this run is not in the history"), std::string::npos);
    EXPECT_TRUE(r.ErrHas("quenmar-flash: history: ")) << r;
    EXPECT_EQ(device.Wait(10s), DeviceSim::kOk) << device.Log();
}

// A production line: a station sends every try's entry to the shared database. The server is
// stopped mid-station and started again: the tries go on meanwhile, their entries wait in the
// local history (said once), and every entry arrives exactly once, with its try number.
TEST_F(FlashHistory, StationSharedHistoryServerStoppedAndRestarted) {
    if (PostgresServer::BinDir().empty())
        GTEST_SKIP() << "the PostgreSQL server programs (Debian package postgresql) are not "
                        "installed: the shared history is not tested";
    PostgresServer server;
    ASSERT_TRUE(server.Usable()) << server.Error();
    const std::string pex = WritePex("fw.pex", SampleRecords());
    SimBench bench(1);
    std::vector<std::string> args{"--watch", "--json", "--file", pex,
                                  "--passphrase", kPassphrase, "--history-url", server.Url(),
                                  "-p", bench.Fixtures()[0]};
    Started s = Start(args, "");
    auto tries = [&s] {
        int n = 0;
        for (std::size_t at = 0; (at = s.Out().find("\"event\":\"try\"", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    auto waitFor = [](const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return s.Out().find("\"event\":\"watch\"") != std::string::npos; }, 20s));
    // One device with the server up; two with it down; one more once it is back.
    auto plug = [&](std::vector<std::string> options, int triesAfter) {
        DeviceSim& device = bench.Plug(0, std::move(options));
        EXPECT_TRUE(waitFor([&] { return tries() >= triesAfter; }, 30s)) << s.Out() << device.Log();
        bench.Unplug(0);
    };
    plug({}, 1);
    ASSERT_TRUE(waitFor([&] { return h::SharedStore(server.Url()).Query({}).size() == 1; }, 20s));
    ASSERT_TRUE(server.Stop());
    plug({}, 2);
    plug({}, 3);
    ASSERT_TRUE(server.Start());
    plug({}, 4);
    ASSERT_TRUE(s.tool->Signal(SIGTERM));
    const RunResult r = Finish(s);
    EXPECT_TRUE(r.Exited(0)) << r;

    const std::vector<h::Entry> local = h::Store(DatabasePath()).Query({});
    const std::vector<h::Entry> shared = h::SharedStore(server.Url()).Query({});
    ASSERT_EQ(local.size(), 4u) << r;
    EXPECT_TRUE(h::Store(DatabasePath()).Unsent(100).empty());
    std::multiset<std::string> localIds, sharedIds;
    for (const h::Entry& e : local) localIds.insert(e.id);
    for (const h::Entry& e : shared) sharedIds.insert(e.id);
    EXPECT_EQ(sharedIds, localIds) << "every entry once";
    std::multiset<int> tryNumbers;
    for (const h::Entry& e : shared) {
        tryNumbers.insert(e.tryNumber);
        EXPECT_EQ(e.port, bench.Fixtures()[0]);
        EXPECT_EQ(e.firmwareOrigin, pex);
        EXPECT_EQ(e.firmwareSha256.size(), 64u);
    }
    EXPECT_EQ(tryNumbers, (std::multiset<int>{1, 1, 1, 1}));
    // Said once when the server went, once when it came back; the password file's secret nowhere.
    int away = 0, back = 0;
    for (const auto& line : JsonLines(r.out)) {
        if (line.at("event") != "history") continue;
        const std::string notice = line.at("notice");
        away += notice.find("cannot reach the shared history") != std::string::npos;
        back += notice.find("can be reached again") != std::string::npos;
    }
    EXPECT_EQ(away, 1) << r;
    EXPECT_LE(back, 1) << r;  // the last send may come first
    EXPECT_FALSE(r.OutHas(PostgresServer::kPassword) || r.ErrHas(PostgresServer::kPassword));
    std::fprintf(stderr, "--- the station's output\n%s--- its standard error\n%s", r.out.c_str(),
                 r.err.c_str());
}
