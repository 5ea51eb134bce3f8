// quenmar-flash --watch, the built program against a simulated bench: fixtures whose names exist
// only while a simulated device is plugged in. A bench of 4 fixtures through which 24 devices
// pass (some failing once, one unplugged mid-transfer), a device left plugged in with the JSON
// lines beside the report, a stop in the middle of a transfer, and report files that cannot be
// written, refused before any device is touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "flash_run.h"
#include "support/device_sim.h"
#include "support/json_lines.h"
#include "support/sim_bench.h"

namespace {

using flashrun::kPassphrase;
using flashrun::RunResult;
using nlohmann::json;
using namespace std::chrono_literals;

using testsupport::JsonLines;

// The file's SHA-256 as coreutils gives it, apart from the tool's own hash.
std::string Sha256Sum(const std::string& path) {
    std::FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r");
    if (pipe == nullptr) return {};
    char digest[65] = {};
    const std::size_t n = std::fread(digest, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(digest, n);
}

class Watch : public flashrun::FlashRun {
  protected:
    void SetUp() override {
        FlashRun::SetUp();
        pex_ = WritePex("sample.pex", flashrun::SampleRecords());
        image_ = flashrun::ExpectedImage(flashrun::SampleRecords());
    }

    Started StartWatch(const std::vector<std::string>& fixtures, std::vector<std::string> extra) {
        std::vector<std::string> args{"--watch", "--file", pex_, "--passphrase", kPassphrase};
        for (const std::string& f : fixtures) args.insert(args.end(), {"-p", f});
        args.insert(args.end(), extra.begin(), extra.end());
        return Start(args, "");
    }

    // Waits until the tool's standard output holds `text`.
    static bool WaitForOut(const Started& s, const std::string& text,
                           std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (s.Out().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string pex_;
    std::vector<std::uint8_t> image_;
};

TEST_F(Watch, BenchOfFourFixturesUpdatesTwentyFourDevicesOncePerPlugIn) {
    SimBench bench(4);
    const std::string report = dir_.File("report.jsonl");
    Started s = StartWatch(bench.Fixtures(), {"--retries", "1", "--report", report});
    ASSERT_TRUE(WaitForOut(s, "Watching ", 20s)) << s.Out();

    // Devices 3, 9 and 17 fail their first transfer and stay in the bootloader; device 12 is
    // unplugged on receiving its 5th block.
    std::vector<std::vector<std::string>> devices(24);
    for (int i : {3, 9, 17}) devices[i] = {"--fail-once"};
    devices[12] = {"--hangup-at", "5"};
    std::vector<int> exits;
    const auto start = std::chrono::steady_clock::now();
    bench.PlugInTurn(devices, 60s, exits);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(s.tool->Signal(SIGINT));
    const RunResult r = Finish(s);
    RecordProperty("bench_seconds", std::to_string(seconds));
    std::printf("24 devices through 4 fixtures: %.1f s\n", seconds);

    EXPECT_TRUE(r.Exited(1)) << "one device did not complete" << r;
    EXPECT_TRUE(r.OutHas("Summary: 24 devices: 23 completed, 1 failed; 27 tries")) << r;
    EXPECT_TRUE(r.OutHas("Not completed:\n  " + bench.Fixtures()[0] + ": failed after 1 try")) << r;
    ASSERT_EQ(exits.size(), 24u);
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        const DeviceSim& device = *bench.Devices()[i];
        if (i == 12) {
            EXPECT_EQ(exits[i], DeviceSim::kHungUp) << device.Log();
            continue;
        }
        EXPECT_EQ(exits[i], DeviceSim::kOk) << device.Log() << r;
        EXPECT_TRUE(device.ReceivedImage() == image_) << "not the exact image";
    }

    // One line per try and nothing else, each naming the firmware and its fixture.
    std::ifstream in(report);
    std::map<std::string, int> outcomes;
    int lines = 0;
    const std::string sha = Sha256Sum(pex_);
    ASSERT_EQ(sha.size(), 64u);
    for (std::string text; std::getline(in, text); ++lines) {
        const json line = json::parse(text);
        outcomes[line["outcome"].get<std::string>() + " try " +
                 std::to_string(line["try"].get<int>())]++;
        EXPECT_EQ(line["sha256"], sha);
        EXPECT_EQ(line["size"], std::filesystem::file_size(pex_));
        EXPECT_EQ(line["file"], pex_);
        EXPECT_NE(std::find(bench.Fixtures().begin(), bench.Fixtures().end(), line["port"]),
                  bench.Fixtures().end());
    }
    EXPECT_EQ(lines, 27);
    EXPECT_EQ(outcomes["completed try 1"], 20);
    EXPECT_EQ(outcomes["failed try 1"], 4);  // three failing once, one unplugged
    EXPECT_EQ(outcomes["completed try 2"], 3);
}

TEST_F(Watch, ADeviceLeftPluggedInIsUpdatedOnceAndItsJsonLineCarriesTheReportLine) {
    SimBench bench(1);
    const std::string report = dir_.File("report.jsonl");
    Started s = StartWatch(bench.Fixtures(), {"--json", "--report", report});
    const std::string fixture = bench.Fixtures()[0];

    DeviceSim& device = bench.Plug(0, {"--stay"});
    ASSERT_TRUE(device.WaitForLog("staying plugged in", 30s)) << device.Log() << s.Out();
    // It answers probes again now; three more looks of the watcher must leave it alone.
    std::this_thread::sleep_for(1600ms);
    ASSERT_TRUE(s.tool->Signal(SIGTERM));
    const RunResult r = Finish(s);
    EXPECT_EQ(bench.Unplug(0), DeviceSim::kOk) << device.Log();
    EXPECT_EQ(device.Log().find("bootloader entry received"),
              device.Log().rfind("bootloader entry received"))
        << "updated twice in one plug-in:\n"
        << device.Log();
    EXPECT_TRUE(device.ReceivedImage() == image_);
    EXPECT_TRUE(r.Exited(0)) << r;

    std::vector<json> tries;
    json summary;
    for (json& line : JsonLines(r.out)) {
        if (line["event"] == "try") tries.push_back(line);
        if (line["event"] == "summary") summary = line;
        if (line["event"] == "watch") {
            EXPECT_EQ(line["ports"], json::array({fixture})) << line.dump();
        }
        if (line["event"] != "watch" && line["event"] != "stopping" && line["event"] != "summary") {
            EXPECT_EQ(line["port"], fixture) << line.dump();
        }
    }
    ASSERT_EQ(tries.size(), 1u) << r;
    std::ifstream in(report);
    std::string reportLine;
    ASSERT_TRUE(std::getline(in, reportLine));
    json fromReport = json::parse(reportLine);
    tries[0].erase("event");
    EXPECT_EQ(tries[0], fromReport) << "the same facts as the report";
    EXPECT_EQ(fromReport["outcome"], "completed");
    EXPECT_EQ(summary["counts"]["completed"], 1) << r;
    EXPECT_EQ(summary["tries"], 1);
}

TEST_F(Watch, SigintMidTransferStopsWithCanCanAndTheSummaryNamesTheDevice) {
    SimBench bench(1);
    const std::string report = dir_.File("report.jsonl");
    Started s = StartWatch(bench.Fixtures(), {"--retries", "3", "--report", report});
    const std::string fixture = bench.Fixtures()[0];
    DeviceSim& device = bench.Plug(0, {"--ack-delay", "60"});
    ASSERT_TRUE(WaitForOut(s, fixture + ": transfer 25%", 60s)) << s.Out() << device.Log();
    ASSERT_TRUE(s.tool->Signal(SIGINT));
    const RunResult r = Finish(s);

    EXPECT_EQ(device.Wait(10s), DeviceSim::kCancelled) << device.Log();
    EXPECT_NE(device.Log().find("CAN CAN received"), std::string::npos) << device.Log();
    EXPECT_TRUE(r.Exited(1)) << r;
    EXPECT_TRUE(r.OutHas("stopped by SIGINT: running updates stop at the next block boundary"))
        << r;
    EXPECT_TRUE(r.OutHas("Summary: 1 device: 1 stopped; 1 try")) << "not retried" << r;
    EXPECT_TRUE(r.OutHas("  " + fixture +
                         ": stopped after 1 try: Transfer stopped by request before block"))
        << r;
    std::ifstream in(report);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(json::parse(line)["outcome"], "stopped");
    EXPECT_FALSE(std::getline(in, line)) << "one line per try";
}

// A report that cannot be kept: the station stops before the firmware is fetched and before any
// device is touched, saying why in one line. What is no regular file is refused as a mistake in
// the command (exit 2), without waiting for a FIFO's reader; a file that cannot be opened, 1.
struct ReportPath {
    const char* name;
    const char* path;  // a name in the test's folder, or an absolute path
    int exitCode;
    const char* cause;
};
void PrintTo(const ReportPath& p, std::ostream* os) {
    *os << p.name;
}
class WatchReport : public Watch, public testing::WithParamInterface<ReportPath> {};

TEST_P(WatchReport, IsRefusedBeforeAnyDeviceIsTouched) {
    SimBench bench(1);
    DeviceSim& device = bench.Plug(0, {"--stay"});
    std::filesystem::create_directories(dir_.File("folder"));
    ASSERT_EQ(::mkfifo(dir_.File("fifo").c_str(), 0600), 0);
    const std::string report =
        GetParam().path[0] == '/' ? std::string(GetParam().path) : dir_.File(GetParam().path);
    Started s = StartWatch(bench.Fixtures(), {"--report", report});
    const RunResult r = Finish(s, 20s);
    EXPECT_TRUE(r.Exited(GetParam().exitCode)) << r;
    EXPECT_TRUE(r.ErrHas("quenmar-flash: cannot write the report " + report + ": " +
                         GetParam().cause))
        << r;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line saying why" << r;
    EXPECT_EQ(r.out, "") << r;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(bench.Unplug(0), DeviceSim::kHungUp) << device.Log();
    EXPECT_EQ(device.Log().find("bootloader entry"), std::string::npos) << device.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WatchReport,
    testing::Values(ReportPath{"folder", "folder", 2, "it is a folder, not a regular file"},
                    ReportPath{"fifo", "fifo", 2, "it is a FIFO, not a regular file"},
                    ReportPath{"null", "/dev/null", 2, "it is a character device"},
                    ReportPath{"full", "/dev/full", 2, "it is a character device"},
                    ReportPath{"missing_folder", "missing-folder/report.jsonl", 1,
                               "No such file or directory"}),
    [](const testing::TestParamInfo<ReportPath>& info) { return std::string(info.param.name); });

// A report on a full disk, for real: the kernel's file size limit (SIGXFSZ ignored, as a disk
// that is full gives ENOSPC) makes the first try's write fall short. The fragment is cut off
// again, the station says so and starts nothing new, the transfer running on the other fixture
// finishes, and once there is room again both lines go in whole, in order.
TEST_F(Watch, AFullReportKeepsLinesWholeAndLetsTheRunningTransferFinish) {
    SimBench bench(2);
    const std::string report = dir_.File("report.jsonl");
    // What an earlier day left: whole lines, about 64 KiB.
    std::string earlier;
    const std::string old =
        R"({"outcome":"completed","port":"/dev/ttyUSB9","reason":"","try":1})";
    while (earlier.size() < 65536) earlier += old + "\n";
    {
        std::ofstream(report, std::ios::binary) << earlier;
    }
    std::vector<std::string> args{"-c", "trap '' XFSZ; exec \"$0\" \"$@\"",
                                  std::string(QUENMAR_BIN_DIR) + "/quenmar-flash", "--watch",
                                  "--no-history", "--file", pex_, "--passphrase", kPassphrase,
                                  "--report", report};
    for (const std::string& f : bench.Fixtures()) args.insert(args.end(), {"-p", f});
    Started s = StartProgram("/bin/sh", args);
    // The firmware's private copy is written: from here on only the report grows.
    ASSERT_TRUE(WaitForOut(s, "Watching", 30s)) << s.Out();
    // Room for 40 more bytes: no try's line fits.
    const rlimit full{static_cast<rlim_t>(earlier.size() + 40), RLIM_INFINITY};
    ASSERT_EQ(::prlimit(s.tool->Pid(), RLIMIT_FSIZE, &full, nullptr), 0) << std::strerror(errno);

    DeviceSim& slow = bench.Plug(1, {"--ack-delay", "150"});
    ASSERT_TRUE(WaitForOut(s, bench.Fixtures()[1] + ": transfer", 60s)) << s.Out() << slow.Log();
    DeviceSim& fast = bench.Plug(0, {});
    EXPECT_EQ(fast.Wait(60s), DeviceSim::kOk) << fast.Log();
    ASSERT_TRUE(WaitForOut(s, "cannot write the report", 20s)) << s.Out();
    EXPECT_EQ(ReadWholeFile(report), earlier) << "no fragment left in the report";

    // Room again before the other transfer ends: its line goes in after the kept one.
    const rlimit room{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(s.tool->Pid(), RLIMIT_FSIZE, &room, nullptr), 0);
    EXPECT_EQ(slow.Wait(120s), DeviceSim::kOk) << slow.Log();
    EXPECT_TRUE(slow.ReceivedImage() == image_);
    const RunResult r = Finish(s, 60s);
    EXPECT_TRUE(r.Exited(1)) << "the report failed" << r;
    EXPECT_TRUE(r.ErrHas("cannot write the report " + report + ": File too large")) << r;
    EXPECT_TRUE(r.ErrHas("no new update starts; the running ones finish")) << r;
    EXPECT_TRUE(r.OutHas("Summary: 2 devices: 2 completed; 2 tries")) << r;

    const std::string text = ReadWholeFile(report);
    ASSERT_EQ(text.compare(0, earlier.size(), earlier), 0);
    const std::vector<json> added = JsonLines(text.substr(earlier.size()));
    ASSERT_EQ(added.size(), 2u) << text.substr(earlier.size());
    EXPECT_EQ(added[0]["port"], bench.Fixtures()[0]);
    EXPECT_EQ(added[1]["port"], bench.Fixtures()[1]);
    for (const json& line : added) EXPECT_EQ(line["outcome"], "completed");
}

// The disk stays full: no line gets in, none is lost: they end on standard error, whole.
TEST_F(Watch, ReportLinesThatNeverFindRoomAreKeptOnStandardError) {
    SimBench bench(1);
    const std::string report = dir_.File("report.jsonl");
    const std::string earlier(65536, '\n');
    {
        std::ofstream(report, std::ios::binary) << earlier;
    }
    std::vector<std::string> args{"-c", "trap '' XFSZ; exec \"$0\" \"$@\"",
                                  std::string(QUENMAR_BIN_DIR) + "/quenmar-flash", "--watch",
                                  "--no-history", "--file", pex_, "--passphrase", kPassphrase,
                                  "--report", report, "-p", bench.Fixtures()[0]};
    Started s = StartProgram("/bin/sh", args);
    ASSERT_TRUE(WaitForOut(s, "Watching", 30s)) << s.Out();
    // The limit holds for the tool's own standard output and error too (files here): room for
    // them, none for a line beyond what the report holds.
    const rlimit full{static_cast<rlim_t>(earlier.size() + 40), RLIM_INFINITY};
    ASSERT_EQ(::prlimit(s.tool->Pid(), RLIMIT_FSIZE, &full, nullptr), 0) << std::strerror(errno);
    DeviceSim& device = bench.Plug(0, {});
    EXPECT_EQ(device.Wait(60s), DeviceSim::kOk) << device.Log();
    const RunResult r = Finish(s, 60s);
    EXPECT_TRUE(r.Exited(1)) << r;
    EXPECT_EQ(ReadWholeFile(report), earlier) << "the fragment was cut off";
    const std::string header = "quenmar-flash: 1 line not in the report " + report + ":\n";
    const std::size_t at = r.err.find(header);
    ASSERT_NE(at, std::string::npos) << r;
    const json kept = json::parse(r.err.substr(at + header.size(),
                                               r.err.find('\n', at + header.size()) - at - header.size()));
    EXPECT_EQ(kept["port"], bench.Fixtures()[0]);
    EXPECT_EQ(kept["outcome"], "completed");
}

// A firmware that cannot be had stops the watch before any port is looked at, worded as a single
// run words it: the headline first, then its causes, every line the program's own.
TEST_F(Watch, FirmwareThatCannotBeHadIsHeadlinedFirstAsASingleRunSaysIt) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* headline;
        const char* cause;
    } cases[] = {
        {"missing file", {"--file", dir_.File("missing.pex"), "--passphrase", kPassphrase},
         "quenmar-flash: Cannot open file \"", nullptr},
        {"other passphrase", {"--file", pex_, "--passphrase", "not-the-one"},
         "quenmar-flash: Error detect in update file. Sorry, we can't continue.\n",
         "quenmar-flash: Line 1 fails its checks"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--watch", "-p", dir_.File("no-fixture")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Run(args, "");
        EXPECT_TRUE(r.Exited(1)) << c.name << r;
        EXPECT_EQ(r.err.rfind(c.headline, 0), 0u) << c.name << r;
        if (c.cause != nullptr) {
            EXPECT_TRUE(r.ErrHas(c.cause)) << c.name << r;
        }
        for (std::size_t at = 0; at < r.err.size();) {
            EXPECT_EQ(r.err.compare(at, 15, "quenmar-flash: "), 0) << c.name << r;
            const std::size_t end = r.err.find('\n', at);
            if (end == std::string::npos) break;
            at = end + 1;
        }
        EXPECT_FALSE(r.OutHas("Watching")) << c.name << r;
    }
}

TEST_F(Watch, UsageErrors) {
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--retries", "1"}, "--retries and --report need --watch"},
        {{"--report", "r.jsonl"}, "--retries and --report need --watch"},
        {{"--watch", "--retries", "-1"}, "option --retries needs a number from 0 to 100"},
        {{"--watch", "--retries", "2x"}, "option --retries needs a number from 0 to 100"},
        {{"--watch", "-p", "/dev/ttyUSB*", "-p", "/dev/ttyACM0"},
         "a pattern (/dev/ttyUSB*) must be the only --port of --watch"},
        // Listing the ports is a program of its own, not a watch.
        {{"--watch", "--list-ports"}, "--watch and --list-ports exclude each other"},
        {{"--watch", "--all"}, "--watch and --all exclude each other"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--file", pex_, "--passphrase", kPassphrase});
        const RunResult r = Run(args, "");
        EXPECT_TRUE(r.Exited(2)) << r;
        EXPECT_TRUE(r.ErrHas(c.error)) << r;
    }
}

}  // namespace
